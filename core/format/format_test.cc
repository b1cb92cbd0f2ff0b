/*
 * Checks the formatter by comparing finished strings with the expected text. The table tests build
 * a vector of pairs, so every format call in a table has run before expectAll compares the first
 * pair. A mismatch is reported and the loop goes on, so one run shows all wrong rows of a table.
 * The tables cover plain values, quoting, type names, verbs, flags and mistakes in the format;
 * errorf and durationString have tests of their own. The tests share no state and can run in any
 * order.
 */
#include "core/format/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

// Both sides own their text, so a row stays valid after the temporaries given to format, such as
// an Error built in the argument list, are gone.
struct Case {
  std::string got;
  std::string want;
};

// The index counts from 0 in the order of the table. The wanted text is printed too, because the
// rows are all reported at the same source line.
void expectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i << " (want " << cases[i].want << ")";
  }
}

// The extremes pin down the integer paths: the magnitude of the smallest int64_t,
// 9223372036854775808, does not fit in int64_t, and the largest uint64_t would turn negative if it
// passed through a signed value. 0.1f must print with the shortest digits of a float; treated as a
// double it would give 0.10000000149011612. Negative zero keeps its sign although it compares
// equal to 0.
TEST(Format, DefaultFormOfEachKind) {
  const Error failure = Error::New("disk full");
  const double inf = std::numeric_limits<double>::infinity();
  expectAll({
      {format("%v %v", true, false), "true false"},
      {format("%v", 42), "42"},
      {format("%v", int64_t{-7}), "-7"},
      {format("%v", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {format("%v", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {format("%v", uint8_t{200}), "200"},
      // Floats: shortest digits, exponent form below 1e-4 and from 1e+06.
      {format("%v", 1.5), "1.5"},
      {format("%v", 0.1), "0.1"},
      {format("%v", 0.1f), "0.1"},
      {format("%v", 100000.0), "100000"},
      {format("%v", 1e6), "1e+06"},
      {format("%v", 1e21), "1e+21"},
      {format("%v", 123456789.0), "1.23456789e+08"},
      {format("%v", 0.0001), "0.0001"},
      {format("%v", 0.00001), "1e-05"},
      {format("%v", 0.0), "0"},
      {format("%v", -0.0), "-0"},
      {format("%v", -2.5), "-2.5"},
      {format("%v %v %v", inf, -inf, std::nan("")), "+Inf -Inf NaN"},
      {format("%v", "text"), "text"},
      {format("%v", std::string("owned")), "owned"},
      {format("%v", failure), "disk full"},
      {format("%v", Error()), "<nil>"},
      {format("%v", 1500ms), "1.5s"},
      {format("%v", reinterpret_cast<const void*>(uintptr_t{0x1234})), "0x1234"},
      {format("%p", reinterpret_cast<const void*>(uintptr_t{0xbeef})), "0xbeef"},
      {format("%v", static_cast<const void*>(nullptr)), "<nil>"},
  });
}

TEST(Format, Quoting) {
  expectAll({
      {format("%q", "plain"), "\"plain\""},
      {format("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {format("%q", "\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {format("%q", std::string_view("\x00\x01\x1f\x7f", 4)), R"("\x00\x01\x1f\x7f")"},
      // Bytes that are not UTF-8 are shown as bytes, valid text is kept.
      {format("%q", "\xff" "ok\xc3"), R"("\xffok\xc3")"},
      {format("%q", "h\xc3\xa9llo \xe2\x98\xba"), "\"h\xc3\xa9llo \xe2\x98\xba\""},
      {format("%q", "\xc2\xa0|\xe2\x80\xa8"), R"("\u00a0|\u2028")"},
      {format("%+q", "h\xc3\xa9"), R"("h\u00e9")"},
      {format("%.2q", "abc"), R"("ab")"},
      {format("%q", 'a'), "'a'"},
      {format("%q", 97), "'a'"},
      {format("%q", U'\''), R"('\'')"},
      {format("%q", '"'), R"('"')"},
      {format("%q", 10), R"('\n')"},
      {format("%q", 0x263A), "'\xe2\x98\xba'"},
      {format("%q", 0x110000), "'\xef\xbf\xbd'"},
      {quote(""), "\"\""},
      {quote("say \"hi\"\n"), R"("say \"hi\"\n")"},
  });
}

// An empty Error has no type to name and gives <nil>, while a null pointer still gives "pointer",
// although %v prints <nil> for both.
TEST(Format, TypeNames) {
  expectAll({
      {format("%T", 1), "int"},
      {format("%T", int64_t{1}), "int64"},
      {format("%T", uint64_t{1}), "uint64"},
      {format("%T", 1u), "uint"},
      {format("%T", uint8_t{1}), "uint8"},
      {format("%T", int16_t{1}), "int16"},
      {format("%T", U'x'), "int32"},
      {format("%T", "s"), "string"},
      {format("%T", std::string("s")), "string"},
      {format("%T", true), "bool"},
      {format("%T", 1.0), "float64"},
      {format("%T", 1.0f), "float32"},
      {format("%T", Error::New("x")), "error"},
      {format("%T", Error()), "<nil>"},
      {format("%T", 2s), "duration"},
      {format("%T", static_cast<const void*>(nullptr)), "pointer"},
  });
}

// Halves round to the even digit, so %.0f turns 0.5 into 0, 2.5 into 2 and 3.5 into 4. For %g the
// exponent is held against the precision: 1234.5678 has exponent 3, which is not below the
// precision of 3, so %.3g gives 1.23e+03, while 0.0001234 with exponent -4 stays in plain form. %x
// writes a negative number as a sign and its magnitude, and text as two digits for each byte.
TEST(Format, VerbsOnTheirKinds) {
  expectAll({
      {format("%s", "str"), "str"},
      {format("%s", Error::New("boom")), "boom"},
      {format("%s", 90s), "1m30s"},
      {format("%d", -12), "-12"},
      {format("%x %X", 255, 255), "ff FF"},
      {format("%x", -255), "-ff"},
      {format("%#x", 255), "0xff"},
      {format("%o %b", 8, 5), "10 101"},
      {format("%x", "hi"), "6869"},
      {format("%X", "\xab\x01"), "AB01"},
      {format("% x", "abc"), "61 62 63"},
      {format("%x", std::string_view("")), ""},
      {format("%c", 'A'), "A"},
      {format("%c", U'\u263A'), "\xe2\x98\xba"},
      {format("%c", 0x1F600), "\xf0\x9f\x98\x80"},
      {format("%c", 0x110000), "\xef\xbf\xbd"},
      {format("%c", -1), "\xef\xbf\xbd"},
      {format("%U %U", 0x41, 0x1F600), "U+0041 U+1F600"},
      {format("%t", true), "true"},
      {format("%.3f", 3.14159), "3.142"},
      {format("%f", 1.0), "1.000000"},
      {format("%.0f %.0f %.0f", 0.5, 2.5, 3.5), "0 2 4"},
      {format("%.2f", 1e20), "100000000000000000000.00"},
      {format("%e", 123456.0), "1.234560e+05"},
      {format("%.2e", 0.000123), "1.23e-04"},
      {format("%E", 1e100), "1.000000E+100"},
      {format("%g", 100.0), "100"},
      {format("%.3g", 1234.5678), "1.23e+03"},
      {format("%.3g", 1.0), "1"},
      {format("%.3g", 0.0001234), "0.000123"},
      {format("%.0g %.0g", 25.0, 35.0), "2e+01 4e+01"},
      {format("%G", 1e-7), "1E-07"},
      {format("%.2v", 3.14159), "3.1"},
      {format("%d%%", 50), "50%"},
      {format("%%"), "%"},
  });
}

// The sign counts towards the width and comes before the zeros: %05d of -42 is "-0042", five
// characters. With %8.5d the precision first makes 00042, the sign makes six characters, and two
// spaces fill the rest. Zero with precision 0 has no digits at all, so only the width is left. For
// %x on text, precision counts input bytes (%.1x of "hi" is 68), while width counts the digits
// written.
TEST(Format, FlagsWidthAndPrecision) {
  const double inf = std::numeric_limits<double>::infinity();
  expectAll({
      {format("%5d|", 42), "   42|"},
      {format("%-5d|", 42), "42   |"},
      {format("%05d", 42), "00042"},
      {format("%05d", -42), "-0042"},
      {format("%-05d|", 42), "42   |"},
      {format("%+d %+d", 5, -5), "+5 -5"},
      {format("% d|% d", 5, -5), " 5|-5"},
      {format("%+05d", 7), "+0007"},
      {format("%.5d", 42), "00042"},
      {format("%8.5d|", -42), "  -00042|"},
      // A precision wins over the zero flag: padding is spaces again.
      {format("%08.3d|", 7), "     007|"},
      {format("%.0d|%3.0d|", 0, 0), "|   |"},
      {format("%1d", 12345), "12345"},
      {format("%08.3f", -3.14159), "-003.142"},
      {format("%+.1f", 2.0), "+2.0"},
      {format("% .1f", 2.0), " 2.0"},
      {format("%7.2f|%-7.2f|", 1.5, 1.5), "   1.50|1.50   |"},
      {format("%06v", inf), "  +Inf"},
      {format("%5v|", std::nan("")), "  NaN|"},
      {format("%.3s", "abcdef"), "abc"},
      {format("%.10s", "ab"), "ab"},
      {format("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      // Zero padding is for numbers; text keeps spaces.
      {format("%05s", "ab"), "   ab"},
      // Width and precision count code points, not bytes.
      {format("%6s|", "h\xc3\xa9\xc3\xa9"), "   h\xc3\xa9\xc3\xa9|"},
      {format("%.2s", "h\xc3\xa9llo"), "h\xc3\xa9"},
      {format("%-4v|", true), "true|"},
      {format("%6v|", 1500ms), "  1.5s|"},
      {format("%8q", "a"), "     \"a\""},
      {format("%6x|", "hi"), "  6869|"},
      {format("%.1x", "hi"), "68"},
  });
}

// An argument that does not fit is still used up, so it is not listed again as EXTRA. "%!" reads
// the exclamation mark as a verb without an argument, unlike "100%" and "%-5", where the text ends
// before any verb. A width that is too large is dropped and the value is printed without it, after
// the BADWIDTH note.
TEST(Format, MistakesAreWrittenIntoTheText) {
  expectAll({
      {format("%d"), "%!d(MISSING)"},
      {format("a %d b %s", 1), "a 1 b %!s(MISSING)"},
      {format("%d", 1, 2, "a"), "1%!(EXTRA int=2, string=a)"},
      {format("x", Error()), "x%!(EXTRA <nil>)"},
      {format("x", 2.5), "x%!(EXTRA float64=2.5)"},
      {format("%z", 5), "%!z(int=5)"},
      {format("%s", 5), "%!s(int=5)"},
      {format("%d", "x"), "%!d(string=x)"},
      {format("%d", true), "%!d(bool=true)"},
      {format("%d", 1.5), "%!d(float64=1.5)"},
      {format("%s", true), "%!s(bool=true)"},
      {format("%d", Error::New("e")), "%!d(error=e)"},
      {format("%s", Error()), "%!s(<nil>)"},
      {format("%d", 1s), "%!d(duration=1s)"},
      {format("%p", 1), "%!p(int=1)"},
      // The flags stay in force for the value shown inside a bad verb.
      {format("%5z", 3), "%!z(int=    3)"},
      {format("%\xe2\x98\xba", 1), "%!\xe2\x98\xba(int=1)"},
      {format("100%"), "100%!(NOVERB)"},
      {format("%-5"), "%!(NOVERB)"},
      {format("%!"), "%!!(MISSING)"},
      {format("%99999999d", 1), "%!(BADWIDTH)1"},
  });
}

// errorf runs its arguments through format, so the inner error enters the new message as text
// through %v.
TEST(Format, ErrorfMakesAnErrorWithTheText) {
  const Error e = errorf("open %q: %v", "a.png", Error::New("no such file"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "open \"a.png\": no such file");
}

// From one second up, smaller units are kept even when they are zero (1h0m0s); below that a single
// unit with a fraction is used, so 1000001ns is 1.000001ms. The last two rows differ in the final
// digit because the smallest count is one further from zero than the largest, so it cannot be
// negated as int64_t.
TEST(DurationString, MatchesTheShortForm) {
  using std::chrono::nanoseconds;
  expectAll({
      {durationString(0ns), "0s"},
      {durationString(1ns), "1ns"},
      {durationString(999ns), "999ns"},
      {durationString(1500ns), "1.5\xc2\xb5s"},
      {durationString(1us), "1\xc2\xb5s"},
      {durationString(120ms), "120ms"},
      {durationString(1000001ns), "1.000001ms"},
      {durationString(1500ms), "1.5s"},
      {durationString(10s), "10s"},
      {durationString(150s), "2m30s"},
      {durationString(1h), "1h0m0s"},
      {durationString(1h + 1ns), "1h0m0.000000001s"},
      {durationString(-1500ms), "-1.5s"},
      {durationString(-1ns), "-1ns"},
      {durationString(nanoseconds(std::numeric_limits<int64_t>::max())), "2562047h47m16.854775807s"},
      {durationString(nanoseconds(std::numeric_limits<int64_t>::min())), "-2562047h47m16.854775808s"},
  });
}

}  // namespace
}  // namespace core

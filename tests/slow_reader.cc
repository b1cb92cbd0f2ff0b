// Test support: a reader of standard input slower than the video it reads:
// copies standard input to standard output at BYTES_PER_SECOND, in pieces
// of a tenth of that, until the end of input. Usage: slow_reader BYTES_PER_SECOND
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: slow_reader BYTES_PER_SECOND\n", stderr);
    return 2;
  }
  const long rate = std::atol(argv[1]);
  std::vector<char> piece(rate / 10 > 0 ? rate / 10 : 1);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::size_t n = std::fread(piece.data(), 1, piece.size(), stdin);
    if (n > 0 && std::fwrite(piece.data(), 1, n, stdout) != n) return 1;
    std::fflush(stdout);
    if (n < piece.size()) return 0;
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
}

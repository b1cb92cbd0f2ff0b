// Test support: writes the PNG images of a file to standard output one by
// one, at a steady pace like a live source (FPS; 0 sends as fast as the
// reader takes them), REPEAT times over (default once), so that a short file
// can feed a long run. Usage: frame_feeder FILE [FPS [REPEAT]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: frame_feeder FILE [FPS [REPEAT]]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double fps = argc > 2 ? std::stod(argv[2]) : 0;
  long repeat = argc > 3 ? std::atol(argv[3]) : 1;

  const std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  std::vector<std::size_t> starts;
  for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
    starts.push_back(at);
  }
  starts.push_back(bytes.size());

  auto begin = std::chrono::steady_clock::now();
  long sent = 0;
  for (long round = 0; round < repeat; ++round) {
    for (std::size_t i = 0; i + 1 < starts.size(); ++i, ++sent) {
      if (fps > 0) {
        std::this_thread::sleep_until(begin + std::chrono::duration<double>(sent / fps));
      }
      std::size_t n = starts[i + 1] - starts[i];
      if (std::fwrite(bytes.data() + starts[i], 1, n, stdout) != n) return 1;
      std::fflush(stdout);
    }
  }
  return 0;
}

// Process entry of the workbench.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "version") {
    std::printf("velmora %s\n", VELMORA_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: velmora version\n");
  return 2;
}

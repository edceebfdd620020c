// A stand-in for the system tools (whoami, icacls) that the Windows folder
// steps run, for the tests of those runs. By its first argument:
//
//   --say <text>     writes text to standard output and ends with 0
//   --until <file>   makes "<file>.started", waits until <file> exists, then
//                    writes "done" to standard output and ends with 0

#include <windows.h>

#include <string>

namespace {

void say(const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string what = argv[1];
  if (what == "--say") {
    say(argv[2]);
    return 0;
  }
  if (what == "--until") {
    const std::string stop = argv[2];
    const std::string started = stop + ".started";
    HANDLE marker = CreateFileA(started.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (marker == INVALID_HANDLE_VALUE) return 3;
    CloseHandle(marker);
    while (GetFileAttributesA(stop.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(10);
    say("done");
    return 0;
  }
  return 2;
}

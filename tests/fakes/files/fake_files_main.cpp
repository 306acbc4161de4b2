// The download server as a program:
//   fakefiles [--ipdb-cn FILE] [--ipdb-en FILE] [--dir DIR]
// --ipdb-cn writes the sample IP database with the languages "EN" and "CN" to FILE, --ipdb-en the
// one with "EN" only. With --dir it then serves every regular file of DIR (read once, after the
// writing) at "/<name>" with its Content-MD5 on 127.0.0.1, prints
// "fakefiles listening on http://127.0.0.1:<port>" and runs until INT or TERM; without it, it
// exits once the files are written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_main.h"
#include "tests/fakes/files/file_server.h"
#include "tests/fakes/files/ipdb_builder.h"

namespace {

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::pair<std::string, bool>> databases;  // file, with "CN"
  const int parsed = tests::fakes::ParseFlags(
      argc, argv, [&](const std::string& arg, const std::string& value, bool&) {
        if (arg == "--dir") {
          dir = value;
        } else if (arg == "--ipdb-cn") {
          databases.emplace_back(value, true);
        } else if (arg == "--ipdb-en") {
          databases.emplace_back(value, false);
        } else {
          return false;
        }
        return true;
      });
  if (parsed != 0) return parsed;
  for (const auto& [file, with_cn] : databases) {
    if (!WriteFile(file, tests::fakes::files::SampleIPDB(with_cn))) return 1;
  }
  if (dir.empty()) return 0;

  tests::fakes::StopSignals stop;
  tests::fakes::files::FileServer server;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    server.Put(std::string("/").append(entry.path().filename().string()), {.body = body.str()});
  }
  if (ec) {
    std::fprintf(stderr, "cannot read %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("fakefiles listening on %s\n", server.URL("").c_str());
  std::fflush(stdout);
  stop.WaitForStop();
  return 0;
}

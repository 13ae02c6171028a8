#include "web/read_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "web/test_files.h"

namespace conntally::web {
namespace {

class ReadFileTest : public testing::FilesTest {};

// Anything but a regular file is refused as it is, never opened and waited on: a FIFO
// without a writer would otherwise hold the reader until one comes.
TEST_F(ReadFileTest, ReadsRegularFilesOnly) {
  Write("cert.pem", "PEM\n");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "dir");
  std::filesystem::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  std::filesystem::create_symlink(dir_ / "cert.pem", dir_ / "link-to-cert");
  const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unix_socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = Path("sock");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
  ASSERT_EQ(::bind(unix_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const struct {
    std::string path;
    std::string text_or_error;
    bool ok;
  } cases[] = {
      {Path("cert.pem"), "PEM\n", true},
      {Path("link-to-cert"), "PEM\n", true},
      {Path("fifo"), "read " + Path("fifo") + ": a FIFO, not a regular file", false},
      {Path("link-to-fifo"), "read " + Path("link-to-fifo") + ": a FIFO, not a regular file", false},
      {socket_path, "read " + socket_path + ": a socket, not a regular file", false},
      {"/dev/null", "read /dev/null: a character device, not a regular file", false},
      {Path("dir"), "read " + Path("dir") + ": Is a directory", false},
      {Path("none"), "open " + Path("none") + ": No such file or directory", false},
  };
  for (const auto& c : cases) {
    auto text = ReadFile(c.path);
    ASSERT_EQ(text.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *text : text.error().Text(), c.text_or_error);
  }
  ::close(unix_socket);

  auto large = ReadFile(Path("cert.pem"), 3);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Text(), "read " + Path("cert.pem") + ": file larger than 3 bytes");
}

}  // namespace
}  // namespace conntally::web

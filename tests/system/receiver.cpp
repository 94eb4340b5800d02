// A stand-in for the incident API inside the test machine: plain HTTP/1.1
// on 127.0.0.1, one connection at a time, every request answered and the
// connection closed. A PUT whose body contains "REFUSE-500" is answered 500,
// every other PUT 200; while <dir>/key exists, a request whose bearer key is
// not the file's first line is answered 401 (a rotated key). Each request
// appends one line to <dir>/requests:
//
//   PUT /api/incident/generic 200 <body bytes> <first 60 bytes of the body>
//
// and stops by itself after <seconds>.
//
//   receiver <port> <dir> <seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// write may accept only part of the data, so the loop continues from the first unsent byte until
// everything is out.
bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `buf` holds at least `want` bytes; false on end or error.
bool readUntil(int fd, std::string& buf, size_t want) {
  char chunk[65536];
  while (buf.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds apply to each wait, not to the whole body, so a slow sender is kept as long
    // as data goes on arriving. The buffer may end up longer than `want`.
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// `name` must be given in lower case. The search runs on a lowered copy, while the value is cut
// from the original and keeps its case; both have the same length, so positions agree. An absent
// header gives an empty string.
std::string header(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the line break (2), the name and the colon (1). For the last header no line break
  // follows, and the value then runs to the end of the head.
  size_t start = at + 3 + name.size();
  size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

void serve(int fd, const std::string& log, const std::string& keyPath) {
  std::string buf;
  size_t headEnd;
  char chunk[65536];
  for (;;) {
    headEnd = buf.find("\r\n\r\n");
    if (headEnd != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  const std::string head = buf.substr(0, headEnd);
  const size_t length = std::strtoul(header(head, "content-length").c_str(), nullptr, 10);
  if (header(head, "expect") == "100-continue" && buf.size() == headEnd + 4) {
    sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (!readUntil(fd, buf, headEnd + 4 + length)) return;
  const std::string body = buf.substr(headEnd + 4, length);
  const std::string requestLine = head.substr(0, head.find("\r\n"));
  const std::string method = requestLine.substr(0, requestLine.find(' '));
  std::string path = requestLine.substr(method.size() + 1);
  path = path.substr(0, path.find(' '));
  int status = body.find("REFUSE-500") != std::string::npos ? 500 : 200;
  if (std::ifstream keyFile(keyPath); keyFile) {
    std::string key;
    std::getline(keyFile, key);
    if (header(head, "authorization") != "Bearer " + key) status = 401;
  }
  std::string excerpt = body.substr(0, 60);
  for (char& c : excerpt) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  {
    std::ofstream out(log, std::ios::app);
    out << method << " " << path << " " << status << " " << body.size() << " " << excerpt << "\n";
  }
  const std::string text = status == 200   ? "OK"
                           : status == 401 ? "Unauthorized"
                                           : "Internal Server Error";
  sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + text +
                  "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                  "\r\nConnection: close\r\n\r\n" + text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: receiver <port> <dir> <seconds>\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string log = std::string(argv[2]) + "/requests";
  const std::string keyPath = std::string(argv[2]) + "/key";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(srv, 64) != 0) {
    std::perror("receiver: bind");
    return 1;
  }
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{srv, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    int fd = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd, log, keyPath);
    close(fd);
  }
  return 0;
}

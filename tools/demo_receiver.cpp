// A stand-in for the incident API on 127.0.0.1, for the README's demo: it
// accepts every PUT, prints what arrived, and stops by itself.
//
//   demo_receiver <port> <seconds>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: demo_receiver <port> <seconds>\n";
    return 2;
  }
  int port = std::atoi(argv[1]);
  int seconds = std::atoi(argv[2]);
  httplib::Server server;
  // A worker per kept-alive connection: the daemon keeps up to 16 open, and
  // a connection waiting for a free worker would stall for the keep-alive
  // time of another.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  std::mutex outMu;  // handlers run on several threads; lines must not mix
  server.Put(".*", [&outMu](const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_header_value("Content-Type");
    bool bearer = req.get_header_value("Authorization").rfind("Bearer ", 0) == 0;
    std::ostringstream line;
    line << "receiver: PUT " << req.path << " (" << type << ", "
         << req.get_header_value("Content-Length") << " bytes, bearer key "
         << (bearer ? "present" : "missing") << ")\n";
    if (type == "application/json") line << "receiver: " << req.body << "\n";
    for (const auto& [name, part] : req.files) {
      line << "receiver:   form field " << name;
      if (!part.filename.empty()) line << " (file " << part.filename << ")";
      line << ": " << part.content.size() << " bytes\n";
    }
    {
      std::lock_guard<std::mutex> lock(outMu);
      std::cout << line.str() << std::flush;
    }
    res.status = 200;
  });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    server.stop();
  });
  if (!server.listen("127.0.0.1", port)) {
    std::cerr << "receiver: cannot listen on 127.0.0.1:" << port << "\n";
    server.stop();
  }
  stopper.join();
  return 0;
}

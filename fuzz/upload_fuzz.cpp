// libFuzzer target for the bytes the upload client writes and keeps: the
// multipart form around a file whose name and content are outside input,
// read back in pieces of any size as the HTTP client reads it, and the cap
// on a refused answer's body whatever the pieces it arrives in.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTAVO_FUZZ=ON
//   cmake --build build/fuzz --target upload_fuzz && build/fuzz/upload_fuzz -max_total_time=60
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "upload/http_engine.h"
#include "upload/multipart.h"

namespace {

// Input layout: one byte of piece size, a file name up to the first NUL,
// then the file's content.
struct Input {
  size_t piece;
  std::string_view name, content;
};

Input split(std::string_view in) {
  Input r{1, {}, {}};
  if (in.empty()) return r;
  r.piece = static_cast<unsigned char>(in[0]) + 1;
  in.remove_prefix(1);
  size_t nul = in.find('\0');
  r.name = in.substr(0, nul == std::string_view::npos ? in.size() : nul);
  if (nul != std::string_view::npos) r.content = in.substr(nul + 1);
  return r;
}

// The form's header lines never let the name break out of its quotes or
// its line.
void checkHead(std::string_view name) {
  const std::string b(60, 'a');
  const std::string id = tavo::upload::parsePdfFilename(name);
  const std::string head = tavo::upload::multipartHead(b, id, name);
  const std::string fileLine = "Content-Disposition: form-data; name=\"file\"; filename=\"";
  const size_t at = head.find(fileLine);
  if (at == std::string::npos) std::abort();
  const size_t end = head.find("\r\n", at);
  std::string_view quoted(head.data() + at + fileLine.size(), end - at - fileLine.size());
  if (quoted.empty() || quoted.back() != '"') std::abort();
  quoted.remove_suffix(1);
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\n' || quoted[i] == '\r') std::abort();
    if (quoted[i] == '\\')
      ++i;  // an escaped pair
    else if (quoted[i] == '"')
      std::abort();
  }
  if (head.substr(end) != "\r\nContent-Type: application/octet-stream\r\n\r\n") std::abort();
}

// The streamed body is exactly framing + content, whatever the read sizes.
void checkBody(const Input& in) {
  static const std::string path = "/tmp/upload_fuzz-" + std::to_string(getpid()) + ".pdf";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << in.content;
  auto form = tavo::upload::buildMultipartBody(path);
  if (!form.ok()) std::abort();
  std::string out(form->body->Size(), '\0');
  for (uint64_t off = 0; off < out.size();) {
    auto n =
        form->body->Read(off, out.data() + off, std::min<uint64_t>(in.piece, out.size() - off));
    if (!n.ok() || *n == 0) std::abort();
    off += *n;
  }
  const std::string b = form->contentType.substr(30);
  const std::string want =
      tavo::upload::multipartHead(b, tavo::upload::parsePdfFilename(path), path.substr(5)) +
      std::string(in.content) + tavo::upload::multipartTail(b);
  if (out != want) std::abort();
}

// The kept part of an answer is its prefix, at most the cap.
void checkCap(const Input& in) {
  const size_t cap = in.piece * 3;
  std::string kept;
  std::string_view rest = in.content;
  bool dropped = false;
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, in.piece);
    rest.remove_prefix(piece.size());
    dropped = tavo::upload::KeepAnswerBody(kept, piece, cap) || dropped;
  }
  if (kept != in.content.substr(0, cap)) std::abort();
  if (dropped != (in.content.size() > cap)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = split(std::string_view(reinterpret_cast<const char*>(data), size));
  checkHead(in.name);
  checkBody(in);
  checkCap(in);
  return 0;
}

/*
 * Checks the id taken from a name, the exact bytes of a form, and what happens when the file is
 * rewritten after the form was made. drain plays the sender and turns a failed read into text, so
 * one comparison covers either outcome. The boundary is random, so the expected bytes are built
 * around the one found in the content type.
 */
#include "upload/multipart.h"

#include <gtest/gtest.h>

#include "support/multipart_form.h"
#include "support/temp_dir.h"

namespace tavo::upload {
namespace {

TEST(ParsePdfFilename, TakesTheIdFromTheName) {
  struct Case {
    const char* path;
    const char* id;
  };
  // Only the last underscore cuts, a name may leave an empty id, and the dot in "/a.b/c-d" belongs
  // to a directory, not to an extension.
  for (const Case& c :
       {Case{"/srv/pdf/ABC-123_report.pdf", "ABC 123"},
        Case{"/srv/pdf/A-1_B-2_final.pdf", "A 1_B 2"}, Case{"/srv/pdf/X-9.pdf", "X 9"},
        Case{"/srv/pdf/archive.tar.pdf", "archive.tar"}, Case{"/srv/pdf/_scan.pdf", ""},
        Case{"/srv/pdf/.pdf", ""}, Case{"noext", "noext"}, Case{"/a.b/c-d", "c d"}}) {
    EXPECT_EQ(parsePdfFilename(c.path), c.id) << c.path;
  }
}

// Every byte of a body, read in small odd-sized pieces as the engine would.
std::string drain(RequestBody& body) {
  std::string out;
  char buf[7];
  for (;;) {
    // The bytes collected so far are the next offset, so reads stay in order and reach the file's
    // end exactly, where the size check runs.
    auto n = body.Read(out.size(), buf, sizeof buf);
    if (!n.ok()) return "error: " + n.error().Message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out.size(), body.Size());
  return out;
}

TEST(BuildMultipartBody, ExactBytesFreshBoundaryAndEscapedName) {
  testing::TempDir dir;
  // The explicit length keeps the NUL in the middle, where a plain C string would end, and takes
  // in the literal's closing NUL as well.
  std::string content("%PDF-1.7\r\n\0binary\xff", 19);
  std::string path = dir.Write("ABC-123_report.pdf", content);
  auto a = buildMultipartBody(path);
  auto b = buildMultipartBody(path);
  ASSERT_TRUE(a.ok() && b.ok());
  std::string ba = testing::BoundaryOf(a->contentType), bb = testing::BoundaryOf(b->contentType);
  ASSERT_FALSE(ba.empty()) << a->contentType;
  EXPECT_NE(ba, bb);
  EXPECT_EQ(drain(*a->body), testing::ExpectedForm(ba, "ABC 123", "ABC-123_report.pdf", content));
  // The framing is 351 bytes with a 60-digit boundary, 283 in the head and 68 in the tail; the id
  // adds 7 and the file name 18.
  EXPECT_EQ(a->body->Size(), content.size() + 351 + 7 + 18);

  std::string odd = "we\"ird\\na\rme\nx-1_y.pdf";
  std::string oddPath = dir.Write(odd, "pdf");
  auto c = buildMultipartBody(oddPath);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(drain(*c->body),
            testing::ExpectedForm(testing::BoundaryOf(c->contentType), "we\"ird\\na\rme\nx 1",
                                  "we\\\"ird\\\\na%0Dme%0Ax-1_y.pdf", "pdf"));

  auto missing = buildMultipartBody(dir.Join("gone.pdf"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("gone.pdf") + ": no such file or directory");
}

TEST(BuildMultipartBody, AFileThatChangesSizeWhileSentFailsTheBody) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string now;  // the content once the body has been made
  } cases[] = {{"grew", std::string(300, 'x')}, {"shrank", std::string(100, 'x')}};
  // The form announces 200 file bytes: the grown file is caught by the size comparison after them,
  // the shrunk one by running out at 100.
  for (const auto& c : cases) {
    std::string path = dir.Write("a.pdf", std::string(200, 'x'));
    auto form = buildMultipartBody(path);
    ASSERT_TRUE(form.ok());
    dir.Write("a.pdf", c.now);
    EXPECT_EQ(drain(*form->body), "error: " + path + ": file changed size while being sent")
        << c.name;
  }
  // The same size with other bytes is read as it is now.
  std::string path = dir.Write("b.pdf", "aaaa");
  auto form = buildMultipartBody(path);
  ASSERT_TRUE(form.ok());
  dir.Write("b.pdf", "bbbb");
  EXPECT_NE(drain(*form->body).find("\r\n\r\nbbbb\r\n--"), std::string::npos);
}

}  // namespace
}  // namespace tavo::upload

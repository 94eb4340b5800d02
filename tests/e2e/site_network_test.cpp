// A station's network as a site sets it up: a private certificate authority
// added to the system's store with update-ca-certificates, and an outbound
// proxy named by https_proxy in the service's environment. The real
// executable in a sandbox whose /etc and /usr/local/share are overlays, an
// HTTPS API on 127.0.0.1 whose certificate the site's CA signed, and a
// CONNECT proxy on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/connect_proxy.h"
#include "support/daemon_run.h"
#include "support/http_server.h"

namespace tavo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kIncident = "{\"casenumber\":\"F 1.2 240131 7\",\"caseheadword\":\"Brand\"}";
constexpr const char* kUploaded = " status=uploaded\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SiteNetworkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.box.OverlayUsrLocalShare();
    run_.Configure(api_.Url());
  }

  // The site's CA as the operator adds it: a .crt file copied under
  // /usr/local/share/ca-certificates, then update-ca-certificates, which
  // rebuilds the bundle in /etc/ssl/certs (both in the sandbox's overlays;
  // with `daemon`, in the running daemon's own view of them).
  void InstallSiteCa(const SandboxProcess* daemon = nullptr) {
    const std::string pem = run_.box.Work("site-ca.crt");
    WriteFile(pem, api_.CertificatePem());
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"install", "-D", "-m", "0644", pem,
                                   "/usr/local/share/ca-certificates/site-ca.crt"},
          std::vector<std::string>{"/usr/sbin/update-ca-certificates"}}) {
      RunResult r = run_.box.RunProgram(step, daemon);
      ASSERT_EQ(r.status, 0) << step[0] << ": " << r.out << r.err;
    }
    const std::string bundle = readFile(run_.box.EtcFile("ssl/certs/ca-certificates.crt"));
    ASSERT_THAT(bundle, HasSubstr(api_.CertificatePem()));
  }

  DaemonRun run_;
  TestHttpServer api_{true, 120s, 0, /*privateCa=*/true};
};

// Before the site's CA is installed the API's certificate is not trusted;
// once update-ca-certificates has run, the running daemon's next attempt
// trusts it: the store is read again when it changes, no restart needed.
TEST_F(SiteNetworkE2E, PrivateCaInstalledWithUpdateCaCertificatesIsTrusted) {
  auto proc = run_.Start();
  WriteFile(run_.jsonDir + "/incident.json", kIncident);
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Upload attempt failed\"", 1)) << proc->Output();
  EXPECT_THAT(proc->Output(), HasSubstr("certificate"));
  EXPECT_TRUE(api_.Requests().empty());

  InstallSiteCa(proc.get());
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, kUploaded, 1, 20s)) << proc->Output();
  ASSERT_EQ(api_.Requests().size(), 1u);
  EXPECT_EQ(api_.Requests()[0].method, "PUT");
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Failed to upload file after multiple retries")));
}

// https_proxy in the daemon's environment (what a drop-in's Environment=
// gives the service): the upload goes through the proxy's CONNECT tunnel
// to the API, which sees the request as it would without the proxy.
TEST_F(SiteNetworkE2E, HttpsProxyFromTheEnvironmentCarriesTheUpload) {
  InstallSiteCa();
  ConnectProxy proxy;
  run_.box.SetEnv("https_proxy", proxy.Url());
  run_.box.SetEnv("no_proxy", "");
  run_.box.SetEnv("NO_PROXY", "");
  auto proc = run_.Start();
  WriteFile(run_.jsonDir + "/incident.json", kIncident);
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, kUploaded, 1)) << proc->Output();
  EXPECT_THAT(proxy.Requests(), ElementsAre("127.0.0.1:" + std::to_string(api_.Port())));
  ASSERT_EQ(api_.Requests().size(), 1u);
  EXPECT_EQ(api_.Requests()[0].Header("Authorization"), "Bearer secret-key");
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Upload attempt failed")));
}

}  // namespace
}  // namespace tavo::testing

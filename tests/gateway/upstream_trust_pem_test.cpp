// The private authorities' file of the gateway connector's settings, read the same on both
// systems (OpenSSL reads the PEM text on Linux, CryptoAPI on Windows): the certificates of a
// file are taken in order, whatever stands around them or however its lines end, up to a damaged
// one, and a file without one is reported. Fixed certificates, so that it runs where no openssl command does (under wine).
#include "gateway/upstream.h"
#include "gateway/upstream_tls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Two self-signed authorities (P-256, valid for a hundred years).
const std::string CA_A =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkTCCATegAwIBAgIUKDTn7MNCC6i8yOtqkjEgMXLCVwUwCgYIKoZIzj0EAwIw\n"
    "HTEbMBkGA1UEAwwSU29sdmFudGEgdGVzdCBDQSBBMCAXDTI3MDEwMjA5Mjg0MVoY\n"
    "DzIxMjYxMjA5MDkyODQxWjAdMRswGQYDVQQDDBJTb2x2YW50YSB0ZXN0IENBIEEw\n"
    "WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARD/J5VQTph2y3eecSfRKvGRnl3n2xQ\n"
    "nkoqgOIzfYCHRC+MfqpovoMkLCg0pQYtBxa7BBabjdVeyX3ocg/wYWZYo1MwUTAd\n"
    "BgNVHQ4EFgQUW8784cvSkw8VhpnLOC61VHsF/b8wHwYDVR0jBBgwFoAUW8784cvS\n"
    "kw8VhpnLOC61VHsF/b8wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBF\n"
    "AiEAjM3C4GcQH+M7PLB2u0lXbnaFqTPpWrg11A0fBVSJo9YCIDtLzB/tyvhGNT/z\n"
    "h5iT31Z4BtoYgogcnlp9dR9FMyRO\n"
    "-----END CERTIFICATE-----\n";
const std::string CA_B =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkTCCATegAwIBAgIUeENqENTMHlKhigaxKtGjtqb1MH8wCgYIKoZIzj0EAwIw\n"
    "HTEbMBkGA1UEAwwSU29sdmFudGEgdGVzdCBDQSBCMCAXDTI3MDEwMjA5Mjg0MVoY\n"
    "DzIxMjYxMjA5MDkyODQxWjAdMRswGQYDVQQDDBJTb2x2YW50YSB0ZXN0IENBIEIw\n"
    "WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASUHHrAxxdIPmSbtZHpdB7g0r8rm/Ej\n"
    "aIDaiaWFDNEhW1Tzn5659AxfXi8Gpw09bf6mujDEbJXhgplaPdpKWlkeo1MwUTAd\n"
    "BgNVHQ4EFgQUwFLcxJ3m8xc3iJo0NsoECym367EwHwYDVR0jBBgwFoAUwFLcxJ3m\n"
    "8xc3iJo0NsoECym367EwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBF\n"
    "AiBmpUZ7l39qARyPWKyYpH9u7AzlDPgP9bq5BjLdrutHFAIhAMussqRGm92rLz2L\n"
    "Zc93GqoFP6ofZ7rRjxyRRxlAj+2d\n"
    "-----END CERTIFICATE-----\n";

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A certificate whose first byte (the DER sequence that holds it all) is changed: still base64,
// no longer a certificate.
std::string Damaged(std::string pem) {
  const std::size_t at = pem.find('\n') + 1;
  pem[at] = pem[at] == 'A' ? 'B' : 'A';
  return pem;
}

TEST(UpstreamTrustPem, TheCertificatesOfAFileAreTakenInOrderAndNothingElse) {
  struct TCase {
    const char* What;
    std::string Text;
    std::size_t Certificates;
  };
  const TCase cases[] = {
      {"one", CA_A, 1},
      {"two, with text around them", "issued for the test\n" + CA_A + "between\n" + CA_B + "end\n", 2},
      {"lines ended with CR LF", WithCrLf(CA_A + CA_B), 2},
      // Reading ends at a damaged one: a file that starts with one holds none for the link
      // (and is reported so).
      {"a good one, then a damaged one", CA_A + Damaged(CA_B), 1},
      {"a damaged one, then a good one", Damaged(CA_A) + CA_B, 0},
      {"no certificate", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0},
      {"a certificate cut short", CA_A.substr(0, CA_A.size() / 2), 0},
      {"empty", "", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const gateway::TCertificates found = gateway::PemCertificates(c.Text);
    ASSERT_EQ(found.size(), c.Certificates);
    // Each is handed on as a PEM text of its own, which reads back as that one certificate.
    for (const std::string& pem : found)
      EXPECT_EQ(gateway::PemCertificates(pem).size(), 1u);
  }
  EXPECT_NE(gateway::PemCertificates(CA_A), gateway::PemCertificates(CA_B));
}

TEST(UpstreamTrustPem, TheSettingsFileNamesTheFileRelativeOrAbsolute) {
  const fs::path dir = fs::temp_directory_path() / ("upstream-trust-pem-" + std::to_string(
      std::hash<std::string>{}(::testing::UnitTest::GetInstance()->current_test_info()->name())));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "cas.pem", std::ios::binary) << CA_A << CA_B;
  std::ofstream(dir / "key.pem", std::ios::binary) << "-----BEGIN PRIVATE KEY-----\n";
  const std::string folder = dir.string() + static_cast<char>(fs::path::preferred_separator);
  const std::string absolute = (dir / "sub" / "cas.pem").string();
  struct TCase {
    const char* What;
    std::string Settings;
    std::size_t Certificates;
    bool Ok;
    const char* Error;
  };
  const TCase cases[] = {
      {"relative, in a sub-folder", "[Upstream]\r\ncafile=sub/cas.pem\r\n", 2, true, ""},
      {"absolute", "[Upstream]\ncafile=" + absolute + "\n", 2, true, ""},
      {"missing", "[Upstream]\ncafile=sub/none.pem\n", 0, false, "cannot be read"},
      {"no certificate in it", "[Upstream]\ncafile=key.pem\n", 0, false, "holds no PEM certificate"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::ofstream(dir / gateway::GW_CONNECTOR_SETTINGS_FILE, std::ios::binary) << c.Settings;
    gateway::TCertificates cas;
    std::string error;
    EXPECT_EQ(gateway::LoadPrivateCas(folder, cas, error), c.Ok) << error;
    EXPECT_EQ(cas.size(), c.Certificates);
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
  }
  fs::remove_all(dir);
}

} // namespace

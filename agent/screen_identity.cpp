// Which certificate and key one connection uses, and how long they last.
#include "agent/screen_identity.h"

#include <limits.h>
#include <mbedtls/x509_crt.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "device/diagnostics.h"

namespace {

const time_t kWarnAhead = 30 * 24 * 3600;

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The certificate's end of validity, seconds since the epoch; false when
// the file holds no certificate.
bool validUntil(const std::string& certFile, time_t* until) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  bool ok = mbedtls_x509_crt_parse_file(&crt, certFile.c_str()) == 0;
  if (ok) {
    struct tm end = {};
    end.tm_year = crt.valid_to.year - 1900;
    end.tm_mon = crt.valid_to.mon - 1;
    end.tm_mday = crt.valid_to.day;
    end.tm_hour = crt.valid_to.hour;
    end.tm_min = crt.valid_to.min;
    end.tm_sec = crt.valid_to.sec;
    *until = timegm(&end);
  }
  mbedtls_x509_crt_free(&crt);
  return ok;
}

// The notice about the certificate in `certFile` at `now`, "" for none;
// `expired` tells a warning from an error.
std::string certificateExpiryNotice(const std::string& certFile, time_t now, bool* expired) {
  time_t until = 0;
  *expired = false;
  // An end beyond what time_t holds (2038 on a 32-bit screen) is far off.
  if (certFile.empty() || !validUntil(certFile, &until) || until == static_cast<time_t>(-1) ||
      until - now >= kWarnAhead) {
    return "";
  }
  char day[16] = {0};
  struct tm end;
  gmtime_r(&until, &end);
  strftime(day, sizeof day, "%Y-%m-%d", &end);
  *expired = until < now;
  if (*expired) return "TLS: the screen's certificate " + certFile + " expired on " + day;
  return "TLS: warning: the screen's certificate " + certFile + " expires on " + day;
}

}  // namespace

void pinIdentityDirectory(TlsSettings& settings) {
  if (settings.certFile.empty() || settings.keyFile.empty()) return;
  std::string dir = directoryOf(settings.certFile);
  if (directoryOf(settings.keyFile) != dir) return;
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return;
  std::string pinned = resolved;
  if (pinned != "/") pinned += "/";
  settings.certFile = pinned + nameOf(settings.certFile);
  settings.keyFile = pinned + nameOf(settings.keyFile);
}

void reportCertificateExpiry(const TlsSettings& settings) {
  bool expired = false;
  std::string notice = certificateExpiryNotice(settings.certFile, time(nullptr), &expired);
  if (notice.empty()) return;
  puts(notice.c_str());
  log4cpp::Category::getRoot() << (expired ? log4cpp::Priority::ERROR : log4cpp::Priority::WARN)
                               << notice;
}

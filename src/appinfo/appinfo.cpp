/*
 * Names the platform and architecture of the build and gives the installation's addresses. These
 * are put together on the first request, from environment variables with built-in fallbacks, and
 * then kept under a mutex.
 */
#include "appinfo/appinfo.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace quobex::appinfo {

namespace {

std::string fromEnv(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : std::string(fallback);
}

std::mutex g_mu;
std::shared_ptr<const Installation> g_settings;

}  // namespace

std::string_view platform() { return "linux"; }

// Chosen at compile time: a 32-bit x86 build says "386" on a 64-bit machine too.
std::string_view architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

const Installation& currentInstallation() {
  std::lock_guard lock(g_mu);
  // Later changes to the environment have no effect, and settings given by a test beforehand keep
  // it from being read.
  if (!g_settings) {
    g_settings = std::make_shared<const Installation>(Installation{
        .serviceBaseURL = fromEnv("QUOBEX_SERVICE_BASE_URL", "https://api.quobex.app"),
        .websiteURL = fromEnv("QUOBEX_WEBSITE_URL", "https://quobex.app"),
        .supportEmail = fromEnv("QUOBEX_SUPPORT_EMAIL", "support@quobex.app"),
        .appStoreURL = fromEnv("QUOBEX_APP_STORE_URL", "https://apps.apple.com/app/quobex"),
        .publicIPEchoURL = fromEnv("QUOBEX_PUBLIC_IP_URL", "https://api.ipify.org"),
    });
  }
  return *g_settings;
}

void setInstallationForTesting(Installation settings) {
  std::lock_guard lock(g_mu);
  g_settings = std::make_shared<const Installation>(std::move(settings));
}

}  // namespace quobex::appinfo

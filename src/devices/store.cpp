#include "devices/store.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace quobex::devices {

using models::DeviceMetadata;
using models::TrustedDevice;

namespace {

// Drops invalid UTF-8, trims, and percent-decodes once; a malformed escape keeps the text as it is.
std::string DecodeMetadataValue(std::string_view raw) {
  std::string cleaned = text::Trimmed(text::DropInvalidUTF8(raw));
  auto decoded = text::PathUnescape(cleaned);
  if (!decoded) return cleaned;
  return text::Trimmed(text::DropInvalidUTF8(*decoded));
}

// A check-in value as stored: decoded, and bounded so that a phone cannot grow the file at will.
std::string CheckInValue(std::string_view raw) {
  return std::string(text::CutUTF8(DecodeMetadataValue(raw), kMaxMetadataBytes));
}

// The check-in values with everything that does not need the store's lock already done.
DeviceMetadata Clean(const DeviceMetadata& md) {
  return {
      // The ID is the caller's lookup key and is matched exactly: only bounded, never decoded here.
      .deviceID = std::string(text::CutUTF8(md.deviceID, kMaxMetadataBytes)),
      .name = CheckInValue(md.name),
      .model = HumanReadableModel(CheckInValue(md.model)),
      .systemName = CheckInValue(md.systemName),
      .systemVersion = CheckInValue(md.systemVersion),
      .appVersion = CheckInValue(md.appVersion),
  };
}

void ApplyMetadata(TrustedDevice& d, const DeviceMetadata& md, std::string_view apiKeyName) {
  d.name = md.name;
  d.model = md.model;
  d.systemName = md.systemName;
  d.systemVersion = md.systemVersion;
  d.appVersion = md.appVersion;
  d.apiKeyName = std::string(apiKeyName);
}

// Tidies a record read from the file; gives whether anything changed.
bool NormalizeStoredDevice(TrustedDevice& d) {
  const TrustedDevice before = d;
  // The ID was decoded once when the phone checked in; decoding it again would stop it matching
  // the header the phone keeps sending.
  d.deviceID = text::Trimmed(text::DropInvalidUTF8(d.deviceID));
  d.name = DecodeMetadataValue(d.name);

  std::string model = DecodeMetadataValue(d.model);
  // Older files hold the readable form of unknown models, "iPhone (iPhone18,1)"; go back to the
  // identifier so that a name added to the table since then is picked up.
  if (const auto open = model.find('('); open != std::string::npos && open > 0 && model.ends_with(')')) {
    std::string inner =
        DecodeMetadataValue(std::string_view(model).substr(open + 1, model.size() - open - 2));
    if (inner.starts_with("iPhone") || inner.starts_with("iPad")) model = std::move(inner);
  }
  d.model = HumanReadableModel(model);

  d.systemName = DecodeMetadataValue(d.systemName);
  d.systemVersion = DecodeMetadataValue(d.systemVersion);
  d.appVersion = DecodeMetadataValue(d.appVersion);

  return d.deviceID != before.deviceID || d.name != before.name || d.model != before.model ||
         d.systemName != before.systemName || d.systemVersion != before.systemVersion ||
         d.appVersion != before.appVersion;
}

}  // namespace

std::string HumanReadableModel(std::string_view model) {
  const std::string_view m = text::TrimSpace(model);
  if (m == "iPhone15,3") return "iPhone 14 Pro Max";
  if (m == "iPhone16,2") return "iPhone 15 Pro Max";
  if (m == "iPhone17,2") return "iPhone 16 Pro Max";
  const bool hasComma = m.find(',') != std::string_view::npos;
  if (m.starts_with("iPhone") && hasComma) return "iPhone (" + std::string(m) + ")";
  if (m.starts_with("iPad") && hasComma) return "iPad (" + std::string(m) + ")";
  if (!m.empty()) return std::string(m);
  return "Unknown Apple device";
}

Store::Store(std::filesystem::path path) : path_(std::move(path)) {}

std::shared_ptr<Store> NewStore(std::filesystem::path path) {
  auto store = std::make_shared<Store>(std::move(path));
  std::unique_lock lock(store->mu_);
  if (auto r = store->LoadLocked(); !r) store->loadErr_ = r.error();
  return store;
}

std::optional<Error> Store::LoadError() const {
  std::shared_lock lock(mu_);
  return loadErr_;
}

Result<> Store::LoadLocked() {
  devices_.clear();
  auto data = files::ReadFile(path_);
  if (!data) {
    if (data.error().Is(ErrorKind::NotFound)) return {};
    return Fail(data.error());
  }
  if (text::TrimSpace(*data).empty()) return {};
  auto list = json::Decode<std::vector<TrustedDevice>>(*data);
  if (!list) return Fail(list.error());
  bool changed = false;
  for (auto& d : *list) changed = NormalizeStoredDevice(d) || changed;
  devices_ = std::move(*list);
  if (changed) return SaveLocked();
  return {};
}

Result<> Store::SaveLocked() const {
  return files::WriteAtomic(path_, json::EncodeIndent(devices_),
                            {.mode = 0600,
                             .create_dir = true,
                             .dir_mode = 0755,
                             .temp_prefix = ".trusted-devices-",
                             .temp_suffix = ".tmp"});
}

TrustedDevice* Store::FindLocked(std::string_view deviceID) {
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const TrustedDevice& d) { return d.deviceID == deviceID; });
  return it == devices_.end() ? nullptr : &*it;
}

std::vector<TrustedDevice> Store::List() const {
  std::vector<TrustedDevice> out;
  {
    std::shared_lock lock(mu_);
    out = devices_;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TrustedDevice& a, const TrustedDevice& b) { return a.lastSeen > b.lastSeen; });
  return out;
}

std::optional<TrustedDevice> Store::Get(std::string_view deviceID) const {
  std::shared_lock lock(mu_);
  for (const auto& d : devices_) {
    if (d.deviceID == deviceID) return d;
  }
  return std::nullopt;
}

Result<CheckInResult> Store::CheckIn(const DeviceMetadata& metadata, std::string_view address,
                                     std::string_view apiKeyName, bool approvalRequested, Time now) {
  const DeviceMetadata md = Clean(metadata);

  std::unique_lock lock(mu_);
  if (loadErr_) return Fail(*loadErr_);

  if (TrustedDevice* d = FindLocked(md.deviceID)) {
    TrustedDevice before = *d;
    ApplyMetadata(*d, md, apiKeyName);
    if (approvalRequested && (d->status == models::kDeviceRemoved || d->status == models::kDeviceRejected)) {
      d->status = models::kDevicePending;
    }
    // A pending phone that asks again gets the prompt again.
    const bool prompt = approvalRequested && d->status == models::kDevicePending;
    if (d->status == models::kDeviceApproved || d->status == models::kDevicePending) {
      d->lastSeen = now;
      d->lastIPAddress = std::string(address);
    } else if (approvalRequested) {
      d->lastIPAddress = std::string(address);
    }
    if (auto r = SaveLocked(); !r) {
      *d = std::move(before);
      return Fail(r.error());
    }
    return CheckInResult{*d, prompt};
  }

  TrustedDevice d;
  d.deviceID = md.deviceID;
  d.status = models::kDevicePending;
  d.firstSeen = now;
  d.lastSeen = now;
  d.lastIPAddress = std::string(address);
  ApplyMetadata(d, md, apiKeyName);
  devices_.push_back(std::move(d));
  if (auto r = SaveLocked(); !r) {
    devices_.pop_back();
    return Fail(r.error());
  }
  return CheckInResult{devices_.back(), true};
}

Result<> Store::UpdateApprovedActivity(std::string_view deviceID, std::string_view address, Time now) {
  std::unique_lock lock(mu_);
  if (loadErr_) return Fail(*loadErr_);
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const TrustedDevice& d) {
    return d.deviceID == deviceID && d.status == models::kDeviceApproved;
  });
  if (it == devices_.end()) return {};
  TrustedDevice before = *it;
  it->lastSeen = now;
  it->lastIPAddress = std::string(address);
  if (auto r = SaveLocked(); !r) {
    *it = std::move(before);
    return Fail(r.error());
  }
  return {};
}

Result<std::optional<TrustedDevice>> Store::SetStatus(std::string_view deviceID, std::string_view status) {
  return SetStatusImpl(deviceID, "", status);
}

Result<std::optional<TrustedDevice>> Store::SetStatusIf(std::string_view deviceID, std::string_view expected,
                                                        std::string_view status) {
  return SetStatusImpl(deviceID, expected, status);
}

Result<std::optional<TrustedDevice>> Store::SetStatusImpl(std::string_view deviceID,
                                                          std::string_view expected,
                                                          std::string_view status) {
  std::unique_lock lock(mu_);
  if (loadErr_) return Fail(*loadErr_);
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const TrustedDevice& d) {
    return d.deviceID == deviceID && (expected.empty() || d.status == expected);
  });
  if (it == devices_.end()) return std::optional<TrustedDevice>{};
  TrustedDevice before = *it;
  it->status = std::string(status);
  if (auto r = SaveLocked(); !r) {
    *it = std::move(before);
    return Fail(r.error());
  }
  return std::optional<TrustedDevice>{*it};
}

Result<bool> Store::Delete(std::string_view deviceID) {
  std::unique_lock lock(mu_);
  if (loadErr_) return Fail(*loadErr_);
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const TrustedDevice& d) { return d.deviceID == deviceID; });
  if (it == devices_.end()) return false;
  const auto at = it - devices_.begin();
  TrustedDevice removed = std::move(*it);
  devices_.erase(it);
  if (auto r = SaveLocked(); !r) {
    devices_.insert(devices_.begin() + at, std::move(removed));
    return Fail(r.error());
  }
  return true;
}

}  // namespace quobex::devices

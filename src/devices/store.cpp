/*
 * Keeps the list of phones as an immutable snapshot behind a shared pointer. A change is a
 * function that edits a list; the group commit runs a batch of them on a copy, writes that copy to
 * disk and only then swaps it in as the new snapshot. Readers take the current pointer under a
 * short lock and work without it. Incoming text is tidied before it is queued, and stored text
 * once at load. After a failed load the changing methods return that error before queueing
 * anything.
 */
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
std::string decodeMetadataValue(std::string_view raw) {
  std::string cleaned = text::trimmed(text::dropInvalidUTF8(raw));
  auto decoded = text::pathUnescape(cleaned);
  if (!decoded) return cleaned;
  // Decoding can bring in new spaces and invalid bytes, so both clean-ups run again: "%20Phone%20"
  // first becomes " Phone " and then "Phone".
  return text::trimmed(text::dropInvalidUTF8(*decoded));
}

// A check-in value as stored: decoded, and bounded so that a phone cannot grow the file at will.
std::string checkInValue(std::string_view raw) {
  // The cut comes after decoding, so the limit applies to the bytes that are stored and not to
  // their longer escaped form.
  return std::string(text::cutUTF8(decodeMetadataValue(raw), kMaxMetadataBytes));
}

// The check-in values with everything that does not need the store's lock already done.
DeviceMetadata clean(const DeviceMetadata& md) {
  return {
      // The ID is the caller's lookup key and is matched exactly: only bounded, never decoded here.
      .deviceID = std::string(text::cutUTF8(md.deviceID, kMaxMetadataBytes)),
      .name = checkInValue(md.name),
      .model = HumanReadableModel(checkInValue(md.model)),
      .systemName = checkInValue(md.systemName),
      .systemVersion = checkInValue(md.systemVersion),
      .appVersion = checkInValue(md.appVersion),
  };
}

// Overwrites every descriptive field, even with an empty value. ID, status, times and address are
// left to the caller.
void applyMetadata(TrustedDevice& d, const DeviceMetadata& md, std::string_view apiKeyName) {
  d.name = md.name;
  d.model = md.model;
  d.systemName = md.systemName;
  d.systemVersion = md.systemVersion;
  d.appVersion = md.appVersion;
  d.apiKeyName = std::string(apiKeyName);
}

// Tidies a record read from the file; gives whether anything changed.
bool normalizeStoredDevice(TrustedDevice& d) {
  const TrustedDevice before = d;
  // The ID was decoded once when the phone checked in; decoding it again would stop it matching
  // the header the phone keeps sending.
  d.deviceID = text::trimmed(text::dropInvalidUTF8(d.deviceID));
  d.name = decodeMetadataValue(d.name);

  std::string model = decodeMetadataValue(d.model);
  // Older files hold the readable form of unknown models, "iPhone (iPhone18,1)"; go back to the
  // identifier so that a name added to the table since then is picked up.
  if (const auto open = model.find('('); open != std::string::npos && open > 0 && model.ends_with(')')) {
    std::string inner =
        decodeMetadataValue(std::string_view(model).substr(open + 1, model.size() - open - 2));
    // Any other text in brackets is part of an ordinary name, and the model stays whole.
    if (inner.starts_with("iPhone") || inner.starts_with("iPad")) model = std::move(inner);
  }
  // Names without a comma pass through unchanged, and an unknown identifier gets the same
  // bracketed form back, so a tidy record does not cause a rewrite at each start.
  d.model = HumanReadableModel(model);

  d.systemName = decodeMetadataValue(d.systemName);
  d.systemVersion = decodeMetadataValue(d.systemVersion);
  d.appVersion = decodeMetadataValue(d.appVersion);

  return d.deviceID != before.deviceID || d.name != before.name || d.model != before.model ||
         d.systemName != before.systemName || d.systemVersion != before.systemVersion ||
         d.appVersion != before.appVersion;
}

}  // namespace

// Exact identifiers are tested before the general forms. The comma tells a raw identifier such as
// "iPhone18,1" from a readable name, which is returned as it is apart from trimming.
std::string HumanReadableModel(std::string_view model) {
  const std::string_view m = text::trimSpace(model);
  if (m == "iPhone15,3") return "iPhone 14 Pro Max";
  if (m == "iPhone16,2") return "iPhone 15 Pro Max";
  if (m == "iPhone17,2") return "iPhone 16 Pro Max";
  const bool hasComma = m.find(',') != std::string_view::npos;
  if (m.starts_with("iPhone") && hasComma) return "iPhone (" + std::string(m) + ")";
  if (m.starts_with("iPad") && hasComma) return "iPad (" + std::string(m) + ")";
  if (!m.empty()) return std::string(m);
  return "Unknown Apple device";
}

Store::Store(std::filesystem::path path, StoreOptions options)
    : path_(std::move(path)),
      options_(std::move(options)),
      list_(std::make_shared<const DeviceList>()),
      commits_([this](const std::vector<const Apply*>& batch) { return write(batch); }) {
  // Mode 0600 lets only the owning user read or write the file.
  if (!options_.write) {
    options_.write = [](const std::filesystem::path& p, std::string_view bytes) {
      return files::writeAtomic(p, bytes,
                                {.mode = 0600,
                                 .createDir = true,
                                 .dirMode = files::kPrivateDirMode,
                                 .tempPrefix = ".trusted-devices-",
                                 .tempSuffix = ".tmp"});
    };
  }
}

std::shared_ptr<Store> NewStore(std::filesystem::path path, StoreOptions options) {
  auto store = std::make_shared<Store>(std::move(path), std::move(options));
  if (auto r = store->load(); !r) store->loadErr_ = r.error();
  return store;
}

std::optional<Error> Store::loadError() const { return loadErr_; }

// A missing or blank file counts as an empty list, not as an error. On a read or decode error the
// list stays empty and the error is kept, so later changes are refused instead of replacing the
// file with a nearly empty one.
Result<> Store::load() {
  auto data = files::readFile(path_);
  if (!data) {
    if (data.error().is(ErrorKind::NotFound)) return {};
    return fail(data.error());
  }
  if (text::trimSpace(*data).empty()) return {};
  auto list = json::decode<DeviceList>(*data);
  if (!list) return fail(list.error());
  bool changed = false;
  // The call stands left of ||, because the other way round the first changed record would stop
  // the rest from being normalised.
  for (auto& d : *list) changed = normalizeStoredDevice(d) || changed;
  list_ = std::make_shared<const DeviceList>(std::move(*list));
  // The list is already in place here, so if this write fails the phones can still be read while
  // changes are refused.
  if (changed) return options_.write(path_, json::encodeIndent(*list_));
  return {};
}

// The lock covers copying the pointer only. The list behind it is never edited, so a reader may
// keep using it after a newer one has been swapped in.
std::shared_ptr<const Store::DeviceList> Store::saved() const {
  std::lock_guard lock(listMu_);
  return list_;
}

std::size_t Store::queuedChanges() const { return commits_.queued(); }

Result<> Store::commit(const Apply& apply) { return commits_.commit(apply); }

Result<> Store::write(const std::vector<const Apply*>& batch) {
  // Applied to a copy of the saved list, so a failed write needs no undoing and a reader never
  // sees a change before it is on the disk.
  auto next = std::make_shared<DeviceList>(*saved());
  bool changed = false;
  // As in load, the call comes first so that every queued change runs, even after one has reported
  // true.
  for (const Apply* apply : batch) changed = (*apply)(*next) || changed;
  // A batch in which nothing changed succeeds without touching the disk.
  if (!changed) return {};
  Result<> written = options_.write(path_, json::encodeIndent(*next));
  if (written) {
    std::lock_guard listLock(listMu_);
    list_ = std::move(next);
  }
  return written;
}

std::vector<TrustedDevice> Store::List() const {
  std::vector<TrustedDevice> out = *saved();
  // Sorts a copy, so the saved list keeps its file order.
  std::stable_sort(out.begin(), out.end(),
                   [](const TrustedDevice& a, const TrustedDevice& b) { return a.lastSeen > b.lastSeen; });
  return out;
}

std::optional<TrustedDevice> Store::Get(std::string_view deviceID) const {
  const auto list = saved();
  for (const auto& d : *list) {
    if (d.deviceID == deviceID) return d;
  }
  return std::nullopt;
}

namespace {

// The pointer is good only until the list grows or loses an element.
TrustedDevice* find(std::vector<TrustedDevice>& list, std::string_view deviceID) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const TrustedDevice& d) { return d.deviceID == deviceID; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

Result<CheckInResult> Store::CheckIn(const DeviceMetadata& metadata, std::string_view address,
                                     std::string_view apiKeyName, bool approvalRequested, Time now) {
  if (loadErr_) return fail(*loadErr_);
  const DeviceMetadata md = clean(metadata);

  CheckInResult out;
  // Capturing locals by reference works because commit returns only after the change has run and
  // its write has ended.
  const Apply apply = [&](DeviceList& list) {
    if (TrustedDevice* d = find(list, md.deviceID)) {
      applyMetadata(*d, md, apiKeyName);
      // Only an explicit request brings a removed or rejected phone back to pending. Without one
      // it keeps its status, and its last-seen time and address stay as they were, though its
      // metadata is still refreshed.
      if (approvalRequested &&
          (d->status == models::kDeviceRemoved || d->status == models::kDeviceRejected)) {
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
      out = CheckInResult{*d, prompt};
      return true;
    }
    // An unknown phone is added as pending and prompts even when it did not ask for approval.
    TrustedDevice d;
    d.deviceID = md.deviceID;
    d.status = models::kDevicePending;
    d.firstSeen = now;
    d.lastSeen = now;
    d.lastIPAddress = std::string(address);
    applyMetadata(d, md, apiKeyName);
    list.push_back(d);
    out = CheckInResult{std::move(d), true};
    return true;
  };
  // The result is handed out only after a successful write, so a caller never prompts for a phone
  // that was not saved.
  if (auto r = commit(apply); !r) return fail(r.error());
  return out;
}

Result<> Store::UpdateApprovedActivity(std::string_view deviceID, std::string_view address, Time now) {
  if (loadErr_) return fail(*loadErr_);
  const Apply apply = [&](DeviceList& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const TrustedDevice& d) {
      return d.deviceID == deviceID && d.status == models::kDeviceApproved;
    });
    // A phone that is unknown or not approved gives success with no change made, and causes no
    // write of its own.
    if (it == list.end()) return false;
    it->lastSeen = now;
    it->lastIPAddress = std::string(address);
    return true;
  };
  return commit(apply);
}

// The empty expected value makes the shared helper skip its status test.
Result<std::optional<TrustedDevice>> Store::SetStatus(std::string_view deviceID, std::string_view status) {
  return setStatusMatching(deviceID, "", status);
}

Result<std::optional<TrustedDevice>> Store::SetStatusIf(std::string_view deviceID, std::string_view expected,
                                                        std::string_view status) {
  return setStatusMatching(deviceID, expected, status);
}

Result<std::optional<TrustedDevice>> Store::setStatusMatching(std::string_view deviceID,
                                                              std::string_view expected,
                                                              std::string_view status) {
  if (loadErr_) return fail(*loadErr_);
  std::optional<TrustedDevice> out;
  const Apply apply = [&](DeviceList& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const TrustedDevice& d) {
      // The status is tested while the batch is applied, so it reflects changes queued earlier.
      // Two calls that both expect "pending" cannot both succeed if the first sets another status.
      return d.deviceID == deviceID && (expected.empty() || d.status == expected);
    });
    if (it == list.end()) return false;
    it->status = std::string(status);
    out = *it;
    return true;
  };
  if (auto r = commit(apply); !r) return fail(r.error());
  // Runs after the commit, so the observer never hears of a removal that failed to save. Setting
  // "removed" on a phone already removed notifies again.
  if (out && status == models::kDeviceRemoved) notifyRemoved(out->deviceID);
  return out;
}

void Store::setRemovalObserver(RemovalObserver observer) {
  std::lock_guard lock(observerMu_);
  removalObserver_ = std::move(observer);
}

void Store::notifyRemoved(const std::string& deviceID) const {
  // The observer is copied under the lock and called outside it, so it may itself call
  // setRemovalObserver without a deadlock. One that is being replaced at that moment can still
  // receive this call.
  RemovalObserver observer;
  {
    std::lock_guard lock(observerMu_);
    observer = removalObserver_;
  }
  if (observer) observer(deviceID);
}

// An unknown ID gives false, with no error and no notification. Erasing keeps the order of the
// remaining phones, and the observer is told only once the shorter list is on disk.
Result<bool> Store::Delete(std::string_view deviceID) {
  if (loadErr_) return fail(*loadErr_);
  bool removed = false;
  const Apply apply = [&](DeviceList& list) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const TrustedDevice& d) { return d.deviceID == deviceID; });
    if (it == list.end()) return false;
    list.erase(it);
    removed = true;
    return true;
  };
  if (auto r = commit(apply); !r) return fail(r.error());
  if (removed) notifyRemoved(std::string(deviceID));
  return removed;
}

}  // namespace quobex::devices

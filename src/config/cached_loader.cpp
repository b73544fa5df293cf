/*
 * Keeps the last decoded settings in an immutable Entry and decides on each load whether it still
 * stands. A trusted entry whose identity matches a fresh stat is returned at once; otherwise the
 * file is read under the shared settings lock and decoded only if its bytes differ. Updates and
 * saves decode what they wrote and publish that. Generations, counted by the settings writes of
 * this process, keep a slow reader from replacing a newer entry.
 */
#include "config/cached_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>
#include <utility>

#include "base/files.h"
#include "config/settings_file.h"

namespace quobex::config {

namespace {

FileTime toFileTime(const struct timespec& ts) {
  return FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileIdentity identityOf(const struct stat& st) {
  return {.device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .modified = toFileTime(st.st_mtim),
          .changed = toFileTime(st.st_ctim)};
}

Result<FileIdentity> statIdentity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat", path.string(), errno));
  return identityOf(st);
}

Result<FileSnapshot> readSnapshot(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(systemError("open", path.string(), errno));
  struct stat before, after;
  // A failed fstat does not fail the read: the snapshot just carries no identity, so load will not
  // trust it and the next load reads again.
  const bool haveBefore = ::fstat(f.fd, &before) == 0;
  auto bytes = files::readRest(f.fd, path);
  if (!bytes) return fail(bytes.error());
  FileSnapshot snap;
  snap.bytes = std::move(*bytes);
  // A write during the read leaves bytes that no identity describes.
  if (haveBefore && ::fstat(f.fd, &after) == 0 && identityOf(before) == identityOf(after)) {
    snap.identity = identityOf(before);
  }
  return snap;
}

CachedLoader::CachedLoader(std::filesystem::path path, CacheOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.stat) options_.stat = statIdentity;
  if (!options_.read) options_.read = readSnapshot;
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<const CachedLoader::Entry> CachedLoader::current() const {
  std::lock_guard lock(mu_);
  return entry_;
}

void CachedLoader::publish(std::shared_ptr<const Entry> e) {
  std::lock_guard lock(mu_);
  // Equal generations replace, so a re-read can bring a newer identity or trust. A load that read
  // at generation 3 and finishes after a save published 4 is discarded here.
  if (!entry_ || e->generation >= entry_->generation) entry_ = std::move(e);
}

void CachedLoader::drop(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (entry_ && generation >= entry_->generation) entry_.reset();
}

Result<std::shared_ptr<const Config>> CachedLoader::load() {
  const std::shared_ptr<const Entry> known = current();
  if (known && known->trusted) {
    // A failed stat is not reported from here; it falls through to the read, whose error the
    // caller gets.
    auto id = options_.stat(path_);
    if (id && known->identity == *id) return known->config;
  }

  Result<FileSnapshot> snap = fail("not read");
  std::uint64_t generation = 0;
  std::chrono::system_clock::time_point readAt;
  {
    // As Load: no write of this process lands in the middle of the read.
    std::shared_lock lock(detail::settingsLock());
    // Writers hold this lock exclusively while they raise the count, so the number read here
    // belongs to the bytes read below.
    generation = detail::writeGeneration();
    // Taken before the read, so that a write landing during or after it cannot make the file look
    // older than it was.
    readAt = options_.clock();
    snap = options_.read(path_);
  }
  if (!snap) {
    drop(generation);
    return fail(snap.error());
  }

  auto e = std::make_shared<Entry>();
  e->identity = snap->identity;
  e->generation = generation;
  // With the two-second window, a file last changed at 12:00:00 and read at 12:00:01 or exactly
  // 12:00:02 is not trusted, so the next load reads it again; read at 12:00:03 it is, and later
  // loads need one stat.
  e->trusted = snap->identity && readAt - snap->identity->latest() > options_.trustWindow;
  // Same bytes keep the old config pointer, which callers may have tied derived data to, while the
  // new entry still takes the fresh identity and trust.
  if (known && known->bytes && *known->bytes == snap->bytes) {
    e->config = known->config;
    e->bytes = known->bytes;
  } else {
    auto cfg = detail::parse(snap->bytes);
    if (!cfg) {
      drop(generation);
      return fail(cfg.error());
    }
    e->config = std::make_shared<const Config>(std::move(*cfg));
    e->bytes = std::make_shared<const std::string>(std::move(snap->bytes));
  }
  std::shared_ptr<const Config> out = e->config;
  publish(std::move(e));
  return out;
}

Result<std::shared_ptr<const Config>> CachedLoader::adoptWritten(detail::Written written) {
  // Decoding the written bytes, rather than keeping the caller's record, gives the version a load
  // of the file would give, with defaults filled in.
  auto cfg = detail::parse(written.bytes);
  if (!cfg) {
    // Written, but not loadable (no key left): the next load reports why.
    drop(written.generation);
    return fail(cfg.error());
  }
  auto e = std::make_shared<Entry>();
  e->identity = written.identity;
  e->generation = written.generation;
  e->trusted = false;  // our own write is as recent as it gets
  e->config = std::make_shared<const Config>(std::move(*cfg));
  e->bytes = std::make_shared<const std::string>(std::move(written.bytes));
  std::shared_ptr<const Config> out = e->config;
  publish(std::move(e));
  return out;
}

Result<std::shared_ptr<const Config>> CachedLoader::update(const ChangeFn& change) {
  std::optional<detail::Written> written;
  auto r = detail::updateReporting(path_, change, written);
  if (!r) return fail(r.error());
  // Nothing was written, because the change answered NothingToSave, so the cached or re-read
  // version is the answer.
  if (!written) return load();
  return adoptWritten(std::move(*written));
}

Result<std::shared_ptr<const Config>> CachedLoader::save(Config cfg) {
  std::optional<detail::Written> written;
  if (auto r = detail::saveReporting(path_, cfg, written); !r) return fail(r.error());
  if (!written) return load();
  return adoptWritten(std::move(*written));
}

}  // namespace quobex::config

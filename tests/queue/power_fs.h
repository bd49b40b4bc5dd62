// A file system for power-loss tests: it does every operation on the real
// folder (without ever flushing it) and keeps a record of what a power
// loss would leave: per file the contents as of its last flush, per
// folder the entries as of its last flush and the changes made since. At
// a chosen operation the power goes (that operation and every later one
// is refused), or that one operation fails. LosePower then rewrites the
// real folder as the disk would hold it after the loss, so the program
// reads back what survived.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <cerrno>

#include "base/filesystem.h"

namespace zelvo::queue::testing {

// Where a PowerCutFS stops working, counted in changing operations.
struct DiskFault {
  // That many succeed; the next one is refused, and from then on every
  // operation: the power is gone.
  std::optional<int64_t> cutAfter;
  // That many succeed; the next one fails (as a disk error would), and
  // the ones after it work again.
  std::optional<int64_t> failAfter;
};

class PowerCutFS final : public fs::FileSystem {
 public:
  // `root` is an existing folder and what it holds counts as durable.
  // `onCut` runs once when the power goes, on the thread of the refused
  // operation.
  PowerCutFS(std::string root, DiskFault fault = {}, std::function<void()> onCut = {})
      : root_(std::move(root)), fault_(fault), onCut_(std::move(onCut)) {
    nodes_.push_back(node{.dir = true});
    scan(0, root_);
  }

  Err Mkdir(const std::string& dir, mode_t mode) override {
    std::lock_guard lk(mu_);
    if (Err e = admitLocked("mkdir", dir)) return e;
    auto [parent, name] = placeLocked(dir);
    if (parent < 0) return fs::PathErr("mkdir", dir, ENOENT);
    if (Err e = fs::Posix().Mkdir(dir, mode)) return e;
    addLocked(parent, name, newNodeLocked(true));
    return {};
  }

  Result<std::pair<std::unique_ptr<fs::WritableFile>, std::string>> CreateTemp(const std::string& dir,
                                                                               std::string_view prefix) override {
    std::lock_guard lk(mu_);
    if (Err e = admitLocked("createtemp", dir)) return Fail(e);
    const int parent = findLocked(dir, /*durable=*/false);
    if (parent < 0 || !nodes_[parent].dir) return Fail(fs::PathErr("createtemp", dir, EXDEV));
    auto real = fs::Posix().CreateTemp(dir, prefix);
    if (!real) return Fail(real.error());
    const int id = newNodeLocked(false);
    addLocked(parent, real->second.substr(real->second.rfind('/') + 1), id);
    return std::pair<std::unique_ptr<fs::WritableFile>, std::string>(
        std::make_unique<file>(*this, id, real->second, std::move(real->first)), real->second);
  }

  Result<std::unique_ptr<fs::WritableFile>> OpenWritable(const std::string& path) override {
    std::lock_guard lk(mu_);
    if (cut_) return Fail(fs::PathErr("open", path, EIO));
    const int id = findLocked(path, /*durable=*/false);
    if (id < 0 || nodes_[id].dir) return Fail(fs::PathErr("open", path, ENOENT));
    auto real = fs::Posix().OpenWritable(path);
    if (!real) return Fail(real.error());
    return std::unique_ptr<fs::WritableFile>(std::make_unique<file>(*this, id, path, std::move(*real)));
  }

  Err Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lk(mu_);
    if (Err e = admitLocked("rename", from)) return e;
    auto [dir, name] = placeLocked(from);
    auto [toDir, toName] = placeLocked(to);
    if (dir < 0 || dir != toDir || !nodes_[dir].live.contains(name)) return fs::PathErr("rename", from, EXDEV);
    if (Err e = fs::Posix().Rename(from, to)) return e;
    node& d = nodes_[dir];
    d.live[toName] = d.live[name];
    d.live.erase(name);
    d.pending.push_back(change{change::Move, name, toName, -1});
    return {};
  }

  Err Remove(const std::string& path) override {
    std::lock_guard lk(mu_);
    if (Err e = admitLocked("remove", path)) return e;
    auto [dir, name] = placeLocked(path);
    if (dir < 0) return fs::PathErr("remove", path, EXDEV);
    if (Err e = fs::Posix().Remove(path)) return e;
    nodes_[dir].live.erase(name);
    nodes_[dir].pending.push_back(change{change::Drop, name, {}, -1});
    return {};
  }

  Err SyncDir(const std::string& dir) override {
    std::lock_guard lk(mu_);
    if (Err e = admitLocked("syncdir", dir)) return e;
    const int id = findLocked(dir, /*durable=*/false);
    if (id < 0 || !nodes_[id].dir) return fs::PathErr("open", dir, ENOENT);
    nodes_[id].durable = nodes_[id].live;
    nodes_[id].pending.clear();
    return {};
  }

  // What `path` holds after any power loss from now on; nullopt when a
  // power loss may take the file away.
  std::optional<std::string> Durable(const std::string& path) {
    std::lock_guard lk(mu_);
    const int id = findLocked(path, /*durable=*/true);
    if (id < 0 || nodes_[id].dir) return std::nullopt;
    return nodes_[id].synced;
  }
  bool Cut() {
    std::lock_guard lk(mu_);
    return cut_;
  }
  // Whether the one failing operation came.
  bool Failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }

  // Rewrites the real folder as a power loss now leaves it; call it once
  // nothing uses this file system any more. Without `rng`, everything not
  // flushed is gone. With it, each folder keeps a random number of its
  // unflushed changes (in order, as a journal would) and each file a
  // random part of what was written after its last flush, or as many
  // zero bytes (a length that reached the disk before the data did).
  void LosePower(std::mt19937_64* rng) {
    std::lock_guard lk(mu_);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) std::filesystem::remove_all(e.path(), ec);
    writeLocked(0, root_, rng);
  }

 private:
  struct change {
    enum Kind { Add, Drop, Move } kind;
    std::string name, to;
    int node = -1;
  };
  struct node {
    bool dir = false;
    std::string data, synced;                  // a file's contents now and as of its last flush
    std::map<std::string, int> live, durable;  // a folder's entries now and as of its last flush
    std::vector<change> pending;               // a folder's changes since its last flush
  };

  class file final : public fs::WritableFile {
   public:
    file(PowerCutFS& owner, int id, std::string path, std::unique_ptr<fs::WritableFile> real)
        : owner_(owner), id_(id), path_(std::move(path)), real_(std::move(real)) {}
    Err WriteAt(std::string_view data, int64_t offset) override {
      std::lock_guard lk(owner_.mu_);
      if (Err e = owner_.admitLocked("write", path_)) return e;
      if (Err e = real_->WriteAt(data, offset)) return e;
      std::string& d = owner_.nodes_[id_].data;
      const size_t at = static_cast<size_t>(offset);
      if (d.size() < at + data.size()) d.resize(at + data.size(), '\0');
      d.replace(at, data.size(), data);
      return {};
    }
    Err Truncate(int64_t size) override {
      std::lock_guard lk(owner_.mu_);
      if (Err e = owner_.admitLocked("truncate", path_)) return e;
      if (Err e = real_->Truncate(size)) return e;
      owner_.nodes_[id_].data.resize(static_cast<size_t>(size), '\0');
      return {};
    }
    Err Sync() override {
      // The real folder is never flushed: what survives is decided here.
      std::lock_guard lk(owner_.mu_);
      if (Err e = owner_.admitLocked("sync", path_)) return e;
      owner_.nodes_[id_].synced = owner_.nodes_[id_].data;
      return {};
    }
    Err Close() override { return real_->Close(); }

   private:
    PowerCutFS& owner_;
    const int id_;
    const std::string path_;
    std::unique_ptr<fs::WritableFile> real_;
  };

  Err admitLocked(std::string_view op, const std::string& path) {
    if (cut_) return fs::PathErr(op, path, EIO);
    ++ops_;
    if (fault_.cutAfter && ops_ > *fault_.cutAfter) {
      cut_ = true;
      if (onCut_) onCut_();
      return fs::PathErr(op, path, EIO);
    }
    if (fault_.failAfter && ops_ == *fault_.failAfter + 1) {
      failed_ = true;
      return fs::PathErr(op, path, EIO);
    }
    return {};
  }

  int newNodeLocked(bool dir) {
    nodes_.push_back(node{.dir = dir});
    return static_cast<int>(nodes_.size()) - 1;
  }
  void addLocked(int dir, const std::string& name, int id) {
    nodes_[dir].live[name] = id;
    nodes_[dir].pending.push_back(change{change::Add, name, {}, id});
  }

  // The path's components below the root; nullopt outside it.
  std::optional<std::vector<std::string>> partsOf(const std::string& path) const {
    if (path == root_) return std::vector<std::string>{};
    if (!path.starts_with(root_ + "/")) return std::nullopt;
    std::vector<std::string> out;
    std::string_view rest = std::string_view(path).substr(root_.size() + 1);
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      if (!part.empty() && part != ".") out.emplace_back(part);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return out;
  }
  int findLocked(const std::string& path, bool durable) const {
    auto parts = partsOf(path);
    if (!parts) return -1;
    int at = 0;
    for (const auto& p : *parts) {
      const auto& entries = durable ? nodes_[at].durable : nodes_[at].live;
      auto it = entries.find(p);
      if (!nodes_[at].dir || it == entries.end()) return -1;
      at = it->second;
    }
    return at;
  }
  // The live folder holding `path`, and its name there.
  std::pair<int, std::string> placeLocked(const std::string& path) const {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {-1, {}};
    const int dir = findLocked(path.substr(0, slash), /*durable=*/false);
    if (dir < 0 || !nodes_[dir].dir) return {-1, {}};
    return {dir, path.substr(slash + 1)};
  }

  void scan(int dir, const std::string& path) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
      const std::string name = e.path().filename().string();
      const int id = newNodeLocked(e.is_directory());
      nodes_[dir].live[name] = nodes_[dir].durable[name] = id;
      if (nodes_[id].dir) {
        scan(id, e.path().string());
      } else {
        std::ifstream in(e.path(), std::ios::binary);
        nodes_[id].data.assign(std::istreambuf_iterator<char>(in), {});
        nodes_[id].synced = nodes_[id].data;
      }
    }
  }

  void writeLocked(int dir, const std::string& path, std::mt19937_64* rng) {
    const node& d = nodes_[dir];
    std::map<std::string, int> entries = d.durable;
    const size_t kept = rng ? std::uniform_int_distribution<size_t>(0, d.pending.size())(*rng) : 0;
    for (size_t i = 0; i < kept; ++i) {
      const change& c = d.pending[i];
      if (c.kind == change::Add) entries[c.name] = c.node;
      if (c.kind == change::Drop) entries.erase(c.name);
      if (c.kind == change::Move && entries.contains(c.name)) {
        entries[c.to] = entries[c.name];
        entries.erase(c.name);
      }
    }
    for (const auto& [name, id] : entries) {
      const std::string p = path + "/" + name;
      const node& n = nodes_[id];
      if (n.dir) {
        std::filesystem::create_directory(p);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        writeLocked(id, p, rng);
        continue;
      }
      std::string contents = n.synced;
      if (rng && n.data.size() > n.synced.size() && n.data.starts_with(n.synced)) {
        const size_t extra = std::uniform_int_distribution<size_t>(0, n.data.size() - n.synced.size())(*rng);
        if (std::bernoulli_distribution(0.5)(*rng)) {
          contents = n.data.substr(0, n.synced.size() + extra);
        } else {
          contents.append(extra, '\0');
        }
      }
      std::ofstream(p, std::ios::binary | std::ios::trunc) << contents;
      std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }

  const std::string root_;
  const DiskFault fault_;
  const std::function<void()> onCut_;
  std::mutex mu_;
  std::vector<node> nodes_;  // guarded by mu_; the root is node 0
  int64_t ops_ = 0;          // guarded by mu_
  bool cut_ = false;         // guarded by mu_
  bool failed_ = false;      // guarded by mu_
};

}  // namespace zelvo::queue::testing

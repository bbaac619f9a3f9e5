// What the loader has done, kept across restarts: the files loaded, the files
// set aside as undecodable, and the file whose inserts were under way. Every
// change rewrites the file whole beside it, syncs it and renames it over the
// old one (then syncs the directory), so a crash leaves the old or the new
// state, never a mix. A lock beside it keeps a second loader off the state.
#pragma once

#include <map>
#include <set>
#include <string>

namespace load {

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Takes the lock and reads the state (a missing file is an empty state).
  bool open(std::string* error);

  bool loaded(const std::string& file) const { return loaded_.count(file) != 0; }
  bool rejected(const std::string& file) const { return rejected_.count(file) != 0; }
  // The file whose inserts had begun and not all been confirmed; empty when none.
  const std::string& in_flight() const { return in_flight_; }
  size_t loaded_count() const { return loaded_.size(); }

  // Marks file as under way.
  bool begin(const std::string& file, std::string* error);
  // Marks file loaded; next (when not empty) is marked under way in the same write.
  bool finish(const std::string& file, const std::string& next, std::string* error);
  bool reject(const std::string& file, const std::string& reason, std::string* error);
  // Drops the entries of files for which gone(file) is true.
  template <class Fn>
  bool forget(Fn gone, std::string* error) {
    bool changed = false;
    for (auto it = loaded_.begin(); it != loaded_.end();)
      if (gone(*it)) it = loaded_.erase(it), changed = true;
      else ++it;
    for (auto it = rejected_.begin(); it != rejected_.end();)
      if (gone(it->first)) it = rejected_.erase(it), changed = true;
      else ++it;
    return !changed || save(error);
  }

 private:
  bool save(std::string* error);
  std::string path_;
  int lock_fd_ = -1;
  std::set<std::string> loaded_;
  std::map<std::string, std::string> rejected_;
  std::string in_flight_;
};

}  // namespace load

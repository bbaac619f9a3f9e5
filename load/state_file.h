// What the loader has done, kept across restarts: the files loaded, the files
// set aside as undecodable, and the files whose inserts were under way (one,
// or the files of a batch loaded in one insert). Every
// change rewrites the file whole beside it, syncs it and renames it over the
// old one (then syncs the directory), so a crash leaves the old or the new
// state, never a mix. A lock beside it keeps a second loader off the state.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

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
  // The files whose inserts had begun and not all been confirmed.
  const std::set<std::string>& in_flight() const { return in_flight_; }
  bool in_flight(const std::string& file) const { return in_flight_.count(file) != 0; }
  size_t loaded_count() const { return loaded_.size(); }

  // Marks files as under way (beside any still marked).
  bool begin(const std::vector<std::string>& files, std::string* error);
  // Marks files loaded and no longer under way; next (when not empty) is
  // marked under way in the same write.
  bool finish(const std::vector<std::string>& files, const std::string& next, std::string* error);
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
    for (auto it = in_flight_.begin(); it != in_flight_.end();)
      if (gone(*it)) it = in_flight_.erase(it), changed = true;
      else ++it;
    return !changed || save(error);
  }

 private:
  bool save(std::string* error);
  std::string path_;
  int lock_fd_ = -1;
  std::set<std::string> loaded_;
  std::map<std::string, std::string> rejected_;
  std::set<std::string> in_flight_;
};

}  // namespace load

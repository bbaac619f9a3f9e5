// What the loader has done, kept across restarts: the files loaded, the files
// set aside as undecodable, and the files whose inserts were under way (one,
// or the files of a batch loaded in one insert). Every
// change rewrites the file whole beside it, syncs it and renames it over the
// old one (then syncs the directory), so a crash leaves the old or the new
// state, never a mix. A lock beside it keeps a second loader off the state.
//
// The file shows whether it is whole: a version line, one entry a line, and
// an end line with the count of entries and a checksum of everything before
// it. A file cut short, or damaged, fails that check; the loader then says
// so and asks the server what it holds. The first form (no end line) is still
// read, and rewritten in the new form at the first change.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace load {

// The entries of a state file's text.
struct StateEntries {
  std::set<std::string> loaded;
  std::map<std::string, std::string> rejected;  // file, reason
  std::set<std::string> in_flight;
};

enum class StateForm {
  whole,    // the current form, its end line and checksum right
  old,      // the first form: read, but nothing shows it whole
  damaged,  // the current form, cut short or altered (*why says how)
  foreign,  // not a qx_load state file at all
};

// Reads a state file's text into *out (left empty unless whole or old).
StateForm parse_state_text(std::string_view text, StateEntries* out, std::string* why);
// The text of the current form for e.
std::string state_text(const StateEntries& e);

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Takes the lock and reads the state (a missing file is an empty state).
  // A damaged file is not an error: the state starts empty, damage() says
  // why, and the damaged text is kept beside it as FILE.damaged.
  bool open(std::string* error);
  // Whether the file read was whole in the current form (false when it was
  // missing, damaged or of the first form): only then does it vouch for
  // every file loaded before.
  bool trusted() const { return form_ == StateForm::whole && existed_; }
  bool existed() const { return existed_; }
  StateForm form() const { return form_; }
  const std::string& damage() const { return damage_; }

  bool loaded(const std::string& file) const { return e_.loaded.count(file) != 0; }
  bool rejected(const std::string& file) const { return e_.rejected.count(file) != 0; }
  // The files whose inserts had begun and not all been confirmed.
  const std::set<std::string>& in_flight() const { return e_.in_flight; }
  bool in_flight(const std::string& file) const { return e_.in_flight.count(file) != 0; }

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
    for (auto it = e_.loaded.begin(); it != e_.loaded.end();)
      if (gone(*it)) it = e_.loaded.erase(it), changed = true;
      else ++it;
    for (auto it = e_.rejected.begin(); it != e_.rejected.end();)
      if (gone(it->first)) it = e_.rejected.erase(it), changed = true;
      else ++it;
    for (auto it = e_.in_flight.begin(); it != e_.in_flight.end();)
      if (gone(*it)) it = e_.in_flight.erase(it), changed = true;
      else ++it;
    return !changed || save(error);
  }

 private:
  bool save(std::string* error);
  std::string path_;
  int lock_fd_ = -1;
  StateEntries e_;
  StateForm form_ = StateForm::whole;
  bool existed_ = false;
  std::string damage_;
};

}  // namespace load

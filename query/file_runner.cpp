#include "query/file_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "format/dump_reader.h"
#include "format/interleaved_reader.h"
#include "format/line_codec.h"
#include "query/dump_lines.h"
#include "query/table_text.h"

namespace query {

namespace {

DumpReadResult read_input(const std::string& path, const ClientId& client, DumpDamage damage,
                          const DumpLineFn& fn) {
  if (path == "-") return read_dump_fd_each(0, "-", client, fn, damage);
  return read_dump_file_each(path, client, fn, damage);
}

// Decodes files on a pool of threads. Output leaves in file order: the file
// at the head of the list writes straight through; the others buffer up to
// one chunk and then wait their turn, so memory stays bounded.
class Runner {
 public:
  Runner(const std::vector<std::string>& files, const QueryOptions& opts, unsigned threads)
      : files_(files), opts_(opts), tasks_(files.size()), threads_(threads) {}

  // Returns the exit status part from reading (0 or 1); summaries are
  // merged into *total and exporter lines into *tally when given.
  int run(Summary* total, ExporterTally* tally) {
    std::vector<std::unique_ptr<Summary>> partial;
    std::vector<ExporterTally> tallies;
    unsigned n = std::max(1u, std::min<unsigned>(threads_, static_cast<unsigned>(files_.size())));
    for (unsigned i = 0; i < n; ++i)
      partial.push_back(total == nullptr ? nullptr
                                         : std::make_unique<Summary>(total->fields(),
                                                                            total->either_side()));
    tallies.resize(n);
    auto tally_of = [&](unsigned i) { return tally == nullptr ? nullptr : &tallies[i]; };
    std::vector<std::unique_ptr<ReportData>> reports;
    for (unsigned i = 0; i < n; ++i)
      reports.push_back(opts_.report == nullptr ? nullptr : std::make_unique<ReportData>());
    if (n == 1) {
      work(partial[0].get(), tally_of(0), reports[0].get());
    } else {
      std::vector<std::thread> pool;
      for (unsigned i = 0; i < n; ++i)
        pool.emplace_back([this, &partial, &tally_of, &reports, i] {
          work(partial[i].get(), tally_of(i), reports[i].get());
        });
      for (std::thread& t : pool) t.join();
    }
    if (opts_.report != nullptr)
      for (auto& r : reports) opts_.report->merge(*r);
    // Partial summaries hold sums of whole numbers, so the merge order does
    // not change the result.
    if (total != nullptr)
      for (auto& p : partial) total->merge(*p);
    if (tally != nullptr)
      for (auto& t : tallies) tally->merge(t);
    return failed_ ? 1 : 0;
  }

 private:
  struct Task {
    std::string buf;
    std::vector<std::string> errors;
    bool done = false;
  };

  // hold: a file read beside an earlier one of the same thread keeps its
  // output until done (waiting for its turn would wait on this thread).
  class TaskSink : public Sink {
   public:
    TaskSink(Runner* r, size_t i, bool hold) : runner_(r), index_(i), hold_(hold) {}
    void flush() override {
      if (!hold_) runner_->flush_task(index_, &buf, false);
    }

   private:
    Runner* runner_;
    size_t index_;
    bool hold_;
  };

  // Small files (a few megabytes) are read a few at a time side by side:
  // their lines are independent chains. Only where every line's effect is
  // the file's own or a sum (no report, no exporter tally), and never
  // standard input.
  // The files of a group hold their output until all are read, so a group
  // holds at most kSideBySideGroupBytes of them.
  static constexpr uint64_t kSideBySideMaxBytes = 8 << 20;
  static constexpr uint64_t kSideBySideGroupBytes = 32 << 20;
  bool side_by_side(size_t i, uint64_t* size) const {
    if (opts_.report != nullptr || opts_.by_exporter || files_[i] == "-") return false;
    struct stat sb;
    return stat(files_[i].c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
           (*size = static_cast<uint64_t>(sb.st_size)) <= kSideBySideMaxBytes;
  }

  // Writes a task's buffered output once it is at the head; at the end of
  // a task also moves the head on past every finished task.
  void flush_task(size_t i, std::string* buf, bool done) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!done) {
      cv_.wait(lock, [&] { return head_ == i; });
      write(*buf);
      buf->clear();
      return;
    }
    tasks_[i].done = true;
    if (head_ != i) {
      tasks_[i].buf = std::move(*buf);
      return;
    }
    write(*buf);
    buf->clear();
    finish_head();
    while (head_ < tasks_.size() && tasks_[head_].done) {
      write(tasks_[head_].buf);
      tasks_[head_].buf = std::string();
      finish_head();
    }
    cv_.notify_all();
  }

  void finish_head() {
    Task& t = tasks_[head_];
    if (!t.errors.empty()) {
      // Lines before the fault are on standard output; say where it stopped
      // and what was skipped.
      fflush(stdout);
      for (const std::string& e : t.errors) fprintf(stderr, "qx_dump: %s\n", e.c_str());
      failed_ = true;
    }
    ++head_;
  }

  void write(const std::string& s) {
    if (opts_.heading && !headed_ && !s.empty()) {
      std::string head = TextLines::heading();
      fwrite(head.data(), 1, head.size(), stdout);
      headed_ = true;
    }
    fwrite(s.data(), 1, s.size(), stdout);
  }

  void work(Summary* summary, ExporterTally* tally, ReportData* report) {
    for (;;) {
      // The next file, and behind it up to three more small ones.
      size_t i, count = 1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        i = next_;
        if (i >= files_.size()) return;
        uint64_t group = 0, size = 0;
        if (side_by_side(i, &group))
          while (count < kScramLanes && i + count < files_.size() && side_by_side(i + count, &size) &&
                 group + size <= kSideBySideGroupBytes) {
            group += size;
            ++count;
          }
        next_ = i + count;
      }
      {
        // Finished files wait with their whole output until their turn, so
        // no thread runs more than a few files ahead of the one being
        // written.
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return i < head_ + 2 * threads_ * kScramLanes; });
      }
      std::vector<std::unique_ptr<TaskSink>> sinks;
      std::vector<std::unique_ptr<FileJob>> jobs;
      for (size_t k = 0; k < count; ++k) {
        sinks.push_back(std::make_unique<TaskSink>(this, i + k, k > 0));
        LineTargets targets;
        targets.summary = summary;
        targets.exporters = tally;
        targets.points = opts_.plot ? &(*opts_.plot)[i + k] : nullptr;
        targets.report = report;
        jobs.push_back(std::make_unique<FileJob>(files_[i + k], opts_, sinks.back().get(), targets));
      }
      std::vector<DumpReadResult> results;
      if (count == 1) {
        FileJob& job = *jobs[0];
        results.push_back(read_input(files_[i], opts_.client, opts_.damage,
                                     [&job](std::string_view line, int run, uint64_t) { job.line(line, run); }));
      } else {
        std::vector<std::string> paths(files_.begin() + static_cast<long>(i),
                                       files_.begin() + static_cast<long>(i + count));
        results = read_dump_files_interleaved(
            paths, opts_.client,
            [&jobs](size_t f, std::string_view line, int run, uint64_t) { jobs[f]->line(line, run); }, opts_.damage,
            count);
      }
      for (size_t k = 0; k < count; ++k) {
        jobs[k]->finish_lines();
        DumpReadResult& r = results[k];
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (!r.ok) {
            tasks_[i + k].errors = std::move(r.skipped);
            if (!r.error.empty()) tasks_[i + k].errors.push_back(r.error);
          }
        }
        flush_task(i + k, &sinks[k]->buf, true);
      }
    }
  }

  const std::vector<std::string>& files_;
  const QueryOptions& opts_;
  std::vector<Task> tasks_;
  unsigned threads_;
  size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t head_ = 0;
  bool failed_ = false;
  bool headed_ = false;
};

}  // namespace

int run_files(const std::vector<std::string>& files, const QueryOptions& opts, unsigned threads,
              Summary* total, ExporterTally* tally) {
  Runner runner(files, opts, threads);
  return runner.run(total, tally);
}

bool collect_dir(const std::string& dir, bool ipv6, std::vector<NamedFile>* out, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    *error = dir + ": cannot read directory: " + ec.message();
    return false;
  }
  std::vector<NamedFile> found;
  for (; it != end; it.increment(ec)) {
    if (ec) {
      *error = dir + ": cannot read directory: " + ec.message();
      return false;
    }
    uint32_t t;
    std::string p = it->path().string();
    if (!(ipv6 ? dump_final_log6_name(p, &t) : dump_final_log_name(p, &t))) continue;
    if (!it->is_regular_file(ec)) continue;
    found.push_back({t, p});
  }
  std::sort(found.begin(), found.end(), [](const NamedFile& a, const NamedFile& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

void window_files(std::vector<NamedFile>* files, const QueryOptions& o) {
  std::vector<NamedFile> keep;
  bool past_end = false;
  for (NamedFile& f : *files) {
    if (o.have_from && f.time < o.from) continue;
    if (past_end) break;
    if (o.have_to && f.time >= o.to) past_end = true;
    keep.push_back(std::move(f));
  }
  *files = std::move(keep);
}

bool named_in_window(const std::string& path, const QueryOptions& o) {
  uint32_t t;
  if (!o.have_from && !o.have_to) return true;
  if (!dump_final_log_name(path, &t) && !dump_final_log6_name(path, &t)) return true;
  std::vector<NamedFile> one{{t, path}};
  window_files(&one, o);
  return !one.empty();
}

std::vector<std::string> list_inputs(const DumpCommand& cmd, std::vector<std::string>* errors) {
  std::vector<std::string> files;
  auto add_dir = [&](const std::string& d) {
    std::vector<NamedFile> found;
    std::string error;
    if (!collect_dir(d, cmd.ipv6_files, &found, &error)) {
      errors->push_back(error);
      return;
    }
    window_files(&found, cmd.query);
    for (NamedFile& f : found) files.push_back(std::move(f.path));
  };
  for (const std::string& a : cmd.inputs) {
    struct stat sb;
    if (a != "-" && stat(a.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
      add_dir(a);
      continue;
    }
    if (a != "-" && !named_in_window(a, cmd.query)) continue;
    files.push_back(a);
  }
  for (const std::string& d : cmd.dirs) add_dir(d);
  return files;
}

}  // namespace query

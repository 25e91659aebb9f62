#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#if __has_include(<sys/wait.h>)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <vector>
#endif

namespace {

using namespace std::chrono_literals;

// Long enough for any lock that is free to be taken; waits that are expected
// to end give up after it.
constexpr auto kBound = 10s;
// How long a lock that should stay taken is watched.
constexpr auto kPause = 200ms;

bool EndsInTime(const std::future<void>& done) {
  return done.wait_for(kBound) == std::future_status::ready;
}
bool StillWaiting(const std::future<void>& done) {
  return done.wait_for(kPause) == std::future_status::timeout;
}

// A thread that runs the tasks given to it one after another. A lock belongs
// to the thread that took it, so a test holds its locks on workers and stays
// free to watch them. A worker stuck in a task is left behind instead of
// hanging the test binary.
class Worker {
 public:
  Worker() : queue_(std::make_shared<Queue>()) {
    thread_ = std::thread([queue = queue_] { queue->Run(); });
  }
  ~Worker() {
    std::future<void> stopped = Post({});
    if (stopped.wait_for(kBound) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // An empty task stops the worker.
  std::future<void> Post(std::function<void()> task) {
    const bool last = !task;
    std::packaged_task<void()> job(last ? [] {} : std::move(task));
    std::future<void> done = job.get_future();
    {
      const std::lock_guard hold(queue_->mutex);
      queue_->jobs.push_back({std::move(job), last});
    }
    queue_->ready.notify_one();
    return done;
  }

 private:
  struct Job {
    std::packaged_task<void()> run;
    bool last;
  };
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> jobs;

    void Run() {
      for (;;) {
        std::unique_lock hold(mutex);
        ready.wait(hold, [this] { return !jobs.empty(); });
        Job job = std::move(jobs.front());
        jobs.pop_front();
        hold.unlock();
        job.run();
        if (job.last) return;
      }
    }
  };

  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

// The lock as the request path names it; objects are shared with the workers
// so that a stuck worker never outlives what it uses.
std::shared_ptr<platform::NamedMutex> MakeMutex(const std::string& name) {
  return std::make_shared<platform::NamedMutex>(name.c_str());
}

#if __has_include(<sys/wait.h>)
// Native builds keep lock files in XDG_RUNTIME_DIR: point it at a folder of
// the test's own, removed at the end, so that no test touches the user's.
class LockFolderScope {
 public:
  LockFolderScope() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous_ = old;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ambrel-mutex-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  ~LockFolderScope() {
    if (previous_) {
      setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& Folder() const { return folder_; }

 private:
  std::optional<std::string> previous_;
  std::string folder_;
};
#else
class LockFolderScope {};
#endif

class NamedMutexTest : public testing::Test {
 protected:
  LockFolderScope lockFolder_;
};

TEST_F(NamedMutexTest, TwoThreadsExcludeEachOther) {
  const std::string name = "C:/DOCS/BOOK.AMB";
  const auto held = MakeMutex(name);
  const auto wanted = MakeMutex(name);
  ASSERT_TRUE(held->IsValid());
  Worker holder, other;
  ASSERT_TRUE(EndsInTime(holder.Post([held] { held->Lock(); })));

  const std::future<void> entered = other.Post([wanted] { wanted->Lock(); });
  EXPECT_TRUE(StillWaiting(entered));
  ASSERT_TRUE(EndsInTime(holder.Post([held] { held->Unlock(); })));
  EXPECT_TRUE(EndsInTime(entered));
  // An Unlock from a thread that does not hold the lock changes nothing.
  held->Unlock();
  const std::future<void> third = holder.Post([held] { held->Lock(); });
  EXPECT_TRUE(StillWaiting(third));
  EXPECT_TRUE(EndsInTime(other.Post([wanted] { wanted->Unlock(); })));
  EXPECT_TRUE(EndsInTime(third));
  EXPECT_TRUE(EndsInTime(holder.Post([held] { held->Unlock(); })));
}

TEST_F(NamedMutexTest, TheHoldingThreadMayLockAgainThroughAnyObjectOfTheName) {
  const std::string name = "C:/DOCS/BOOK.AMB";
  const auto first = MakeMutex(name);
  const auto second = MakeMutex(name);
  const auto wanted = MakeMutex(name);
  Worker holder, other;
  ASSERT_TRUE(EndsInTime(holder.Post([first, second] {
    first->Lock();
    first->Lock();
    second->Lock();
  })));
  ASSERT_TRUE(EndsInTime(holder.Post([first] {
    first->Unlock();
    first->Unlock();
  })));
  const std::future<void> entered = other.Post([wanted] { wanted->Lock(); });
  EXPECT_TRUE(StillWaiting(entered)) << "two of three levels released";
  ASSERT_TRUE(EndsInTime(holder.Post([second] { second->Unlock(); })));
  EXPECT_TRUE(EndsInTime(entered));
  EXPECT_TRUE(EndsInTime(other.Post([wanted] { wanted->Unlock(); })));
}

TEST_F(NamedMutexTest, NamesInAnotherLetterCaseAreOtherLocks) {
  const auto upper = MakeMutex("C:/DOCS/BOOK.AMB");
  const auto lower = MakeMutex("C:/docs/book.amb");
  Worker holder, other;
  ASSERT_TRUE(EndsInTime(holder.Post([upper] { upper->Lock(); })));
  EXPECT_TRUE(EndsInTime(other.Post([lower] {
    lower->Lock();
    lower->Unlock();
  })));
  EXPECT_TRUE(EndsInTime(holder.Post([upper] { upper->Unlock(); })));
}

TEST_F(NamedMutexTest, ANullNameMakesNoLock) {
  const auto none = std::make_shared<platform::NamedMutex>(nullptr);
  EXPECT_FALSE(none->IsValid());
  Worker worker;
  EXPECT_TRUE(EndsInTime(worker.Post([none] {
    none->Lock();
    none->Lock();
    none->Unlock();
  })));
}

#if __has_include(<sys/wait.h>)

// A child process that runs `body` and reports on a pipe; killed and reaped
// at the end whatever state it is in.
class ChildProcess {
 public:
  template <typename Body>
  explicit ChildProcess(Body body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ < 0) {
      close(ends[0]);
      close(ends[1]);
      return;
    }
    if (pid_ == 0) {
      close(ends[0]);
      body([fd = ends[1]] {
        const char byte = 1;
        return write(fd, &byte, 1) == 1;
      });
      _exit(0);
    }
    close(ends[1]);
    report_ = ends[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) Kill();
    if (report_ >= 0) close(report_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0 && report_ >= 0; }
  // True when the child reported within `bound`.
  bool Reports(std::chrono::milliseconds bound) {
    pollfd wait{report_, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(bound.count())) != 1) return false;
    char byte;
    return read(report_, &byte, 1) == 1;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);  // SIGKILL cannot be caught or ignored: this wait ends
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

TEST_F(NamedMutexTest, AnotherProcessWaitsWhileWeHoldTheLock) {
  const std::string name = "C:/DOCS/BOOK.AMB";
  const auto held = MakeMutex(name);
  Worker holder;
  ASSERT_TRUE(EndsInTime(holder.Post([held] { held->Lock(); })));
  ChildProcess child([&name](auto report) {
    platform::NamedMutex mutex(name.c_str());
    mutex.Lock();
    report();
    mutex.Unlock();
  });
  ASSERT_TRUE(child.Started());
  EXPECT_FALSE(child.Reports(kPause));
  ASSERT_TRUE(EndsInTime(holder.Post([held] { held->Unlock(); })));
  EXPECT_TRUE(child.Reports(kBound));
}

TEST_F(NamedMutexTest, AHolderThatIsKilledLeavesTheLockFree) {
  const std::string name = "C:/DOCS/BOOK.AMB";
  ChildProcess child([&name](auto report) {
    platform::NamedMutex mutex(name.c_str());
    mutex.Lock();
    report();
    for (;;) pause();
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Reports(kBound));
  const auto wanted = MakeMutex(name);
  Worker other;
  const std::future<void> entered = other.Post([wanted] { wanted->Lock(); });
  EXPECT_TRUE(StillWaiting(entered));
  child.Kill();
  EXPECT_TRUE(EndsInTime(entered));
  EXPECT_TRUE(EndsInTime(other.Post([wanted] { wanted->Unlock(); })));
}

TEST_F(NamedMutexTest, KeepsLockFilesInAPrivateFolderUnderNamesOfItsOwn) {
  const platform::NamedMutex mutex("../../C:/DOCS/BOOK.AMB");
  ASSERT_TRUE(mutex.IsValid());
  const std::filesystem::path locks = std::filesystem::path(lockFolder_.Folder()) / "ambrel-locks";
  struct stat info;
  ASSERT_EQ(lstat(locks.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(locks)) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9a-f]{16}\\.lock"))) << names[0];
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(lockFolder_.Folder())) {
    top.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(top, std::vector<std::string>{"ambrel-locks"});
}

TEST_F(NamedMutexTest, RefusesALockFolderThatOthersCouldReach) {
  namespace fs = std::filesystem;
  const fs::path locks = fs::path(lockFolder_.Folder()) / "ambrel-locks";
  const fs::path target = fs::path(lockFolder_.Folder()) / "target";
  // Each setup leaves in `target` the folder that lock files would land in.
  const std::vector<std::function<void()>> setups = {
      [&] {
        ASSERT_EQ(mkdir(locks.c_str(), 0755), 0);
        fs::create_directory_symlink(locks, target);
      },
      [&] {
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        fs::create_directory_symlink(target, locks);
      },
  };
  for (std::size_t i = 0; i < setups.size(); ++i) {
    setups[i]();
    const auto mutex = MakeMutex("C:/DOCS/BOOK.AMB");
    EXPECT_FALSE(mutex->IsValid()) << "setup " << i;
    Worker worker;
    EXPECT_TRUE(EndsInTime(worker.Post([mutex] {
      mutex->Lock();
      mutex->Unlock();
    })));
    EXPECT_TRUE(fs::is_empty(target)) << "setup " << i;
    fs::remove(locks);
    fs::remove(target);
  }
}

#endif

}  // namespace

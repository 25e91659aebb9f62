// The server's memory budget in process: what a body may take, the reserve
// kept for small ones, the one request that may wait, and the cache's answers
// charged to it and given back when a request needs their memory.
#include "tools/ambrel/serve/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/memory_stream.h"
#include "tools/ambrel/fetch.h"
#include "tools/ambrel/serve/answers.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

MemoryLimits Limits(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
  MemoryLimits limits = MemoryLimits::Within(8 * kMiB);
  limits.longestWait = wait;
  return limits;
}

TEST(MemoryBudget, ABodyTakesTheBudgetDownToTheReserveAndOnlySmallOnesGoFurther) {
  ASSERT_EQ(Limits().reserveBytes, kMiB);
  ASSERT_EQ(Limits().smallBytes, 64 * 1024);
  struct Case {
    const char* what;
    std::uint64_t chargedBefore;  // by other bodies
    std::uint64_t bytes;
    std::uint64_t heldAfter;  // by this body
    MemoryRefusal expected;
  };
  const Case cases[] = {
      {"a large body up to the reserve", 0, 7 * kMiB, 7 * kMiB, MemoryRefusal::kNone},
      {"a large body alone past it", 0, 4096, 7 * kMiB + 4096, MemoryRefusal::kTooLarge},
      {"a large body into the reserve others left", 6 * kMiB, 2 * kMiB, 2 * kMiB,
       MemoryRefusal::kBusy},
      {"a small body into the reserve", 7 * kMiB, 64 * 1024, 64 * 1024, MemoryRefusal::kNone},
      {"a small body past the whole budget", 8 * kMiB - 4096, 8192, 8192, MemoryRefusal::kBusy},
  };
  for (const Case& c : cases) {
    MemoryBudget budget(Limits());
    if (c.chargedBefore != 0) {
      ASSERT_EQ(budget.Charge(c.chargedBefore, 0), MemoryRefusal::kNone) << c.what;
    }
    EXPECT_EQ(budget.Charge(c.bytes, c.heldAfter), c.expected) << c.what;
    const std::uint64_t taken = c.expected == MemoryRefusal::kNone ? c.bytes : 0;
    EXPECT_EQ(budget.Charged(), c.chargedBefore + taken) << c.what;
  }
}

TEST(MemoryBudget, AFullBudgetAsksTheReclaimerFirst) {
  MemoryBudget budget(Limits());
  ASSERT_EQ(budget.Charge(7 * kMiB, 0), MemoryRefusal::kNone);
  std::uint64_t asked = 0;
  budget.SetReclaimer([&](std::uint64_t wanted) {
    asked = wanted;
    budget.Release(3 * kMiB);
  });
  EXPECT_EQ(budget.Charge(2 * kMiB, 2 * kMiB), MemoryRefusal::kNone);
  EXPECT_EQ(asked, 2 * kMiB);
  EXPECT_EQ(budget.Charged(), 6 * kMiB);
}

// While one request waits for memory, every other that finds the budget
// full is refused at once: two requests never wait for each other.
TEST(MemoryBudget, OneRequestWaitsForMemoryAndTheOthersAreRefusedAtOnce) {
  MemoryBudget budget(Limits(std::chrono::seconds(60)));
  ASSERT_EQ(budget.Charge(7 * kMiB, 0), MemoryRefusal::kNone);
  // The waiting request asks the reclaimer before it waits and again each
  // time it wakes: asked twice, it is the one that waits.
  const std::thread::id main = std::this_thread::get_id();
  std::atomic<int> askedByWaiter = 0;
  budget.SetReclaimer([&](std::uint64_t) {
    if (std::this_thread::get_id() != main) ++askedByWaiter;
  });
  auto waiter = std::async(std::launch::async, [&] { return budget.Charge(kMiB, kMiB); });
  while (askedByWaiter < 2) std::this_thread::yield();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(budget.Charge(kMiB, kMiB), MemoryRefusal::kBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "refused without waiting";

  budget.Release(2 * kMiB);
  EXPECT_EQ(waiter.get(), MemoryRefusal::kNone);
  EXPECT_EQ(budget.Charged(), 6 * kMiB);
}

// A body refused once has a piece missing: nothing it asks for later may be
// granted, even when memory has come free, or the rest would be served
// around the hole.
TEST(MemoryBudget, ARequestRefusedOnceIsRefusedFromThenOn) {
  const auto budget = std::make_shared<MemoryBudget>(Limits());
  ASSERT_EQ(budget->Charge(7 * kMiB, 0), MemoryRefusal::kNone);
  RequestMemory request(budget);
  EXPECT_FALSE(request.TryCharge(kMiB));
  EXPECT_EQ(request.Refusal(), MemoryRefusal::kBusy);
  budget->Release(7 * kMiB);
  EXPECT_FALSE(request.TryCharge(4096));
  EXPECT_EQ(budget->Charged(), 0u);
  EXPECT_EQ(request.Held(), 0u);
}

// A body as the handler leaves it: in a memory stream charged to the
// request's account, shared by whoever holds it.
SharedBody BodyOf(const std::shared_ptr<MemoryBudget>& budget, std::size_t size) {
  const auto account = std::make_shared<RequestMemory>(budget);
  // The body's reference is the stream's only one.
  auto* stream = new MemoryStream(0, 4096, nullptr, account);
  const std::string text(size, 'x');
  EXPECT_EQ(stream->Write(text.data(), static_cast<ULONG>(size), nullptr), S_OK);
  return ShareStream(*stream);
}

std::shared_ptr<const CachedAnswer> Keep(AnswerCache& cache, const std::string& key,
                                         SharedBody body) {
  return cache.Get(key, [&](bool& keep) {
    keep = true;
    auto answer = std::make_shared<CachedAnswer>();
    answer->body = std::move(body);
    return answer;
  });
}

TEST(MemoryBudget, CachedAnswersStayChargedAndGoBackOldestFirstUnlessARequestHoldsThem) {
  const auto budget = std::make_shared<MemoryBudget>(Limits());
  AnswerCache cache(8 * kMiB);
  budget->SetReclaimer([&](std::uint64_t wanted) { cache.Reclaim(wanted); });
  Keep(cache, "oldest", BodyOf(budget, kMiB));
  const std::shared_ptr<const CachedAnswer> held = Keep(cache, "held", BodyOf(budget, kMiB));
  Keep(cache, "newest", BodyOf(budget, kMiB));
  EXPECT_EQ(budget->Charged(), 3 * kMiB) << "the cache's answers stay charged";

  // 5 MiB more for one body: the oldest answer no request holds goes, the
  // held one stays, and the newest is not needed.
  {
    const SharedBody large = BodyOf(budget, 5 * kMiB);
    EXPECT_EQ(budget->Charged(), 7 * kMiB);
    EXPECT_EQ(cache.Find("oldest"), nullptr);
    EXPECT_NE(cache.Find("held"), nullptr);
    EXPECT_NE(cache.Find("newest"), nullptr);
  }
  EXPECT_EQ(budget->Charged(), 2 * kMiB) << "a body released when its last holder goes";

  // Nothing the cache can give back makes room: a body that would need the
  // held answer's memory is refused rather than taking it.
  const auto account = std::make_shared<RequestMemory>(budget);
  MemoryStream refused(0, 4096, nullptr, account);
  const std::string text(6 * kMiB + 1, 'y');
  EXPECT_EQ(refused.Write(text.data(), static_cast<ULONG>(text.size()), nullptr), STG_E_MEDIUMFULL);
  EXPECT_EQ(account->Refusal(), MemoryRefusal::kBusy);
  EXPECT_EQ(cache.Find("newest"), nullptr) << "given back in the attempt";
  EXPECT_NE(cache.Find("held"), nullptr);
  EXPECT_EQ(budget->Charged(), kMiB);
}

}  // namespace

// However many large bodies are made at once, only the turns' worth grow
// past the large mark: the budget's own account stays within the turns'
// bodies and the small start of each of the others. Past the waiting bound
// a large body is refused as busy.
TEST(LargeDecodes, ParallelLargeBodiesTakeTurnsAndTheBudgetHoldsOnlyTheTurnsWorth) {
  constexpr std::size_t kTurns = 2;
  constexpr int kBodies = 8;
  constexpr std::uint64_t kLarge = kMiB;
  constexpr std::uint64_t kBody = 4 * kMiB;
  constexpr std::uint64_t kPiece = 64 * 1024;
  auto budget = std::make_shared<MemoryBudget>(MemoryLimits::Within(64 * kMiB));
  LargeDecodes decodes(kTurns, kBodies);
  budget->SetLargeDecodes(kLarge, [&decodes] { return decodes.Enter(); });

  std::atomic<std::uint64_t> mostCharged{0};
  std::atomic<std::size_t> mostDecoding{0};
  const auto note = [&] {
    std::uint64_t charged = budget->Charged();
    for (std::uint64_t seen = mostCharged; charged > seen;) {
      if (mostCharged.compare_exchange_weak(seen, charged)) break;
    }
    std::size_t decoding = decodes.Decoding();
    for (std::size_t seen = mostDecoding; decoding > seen;) {
      if (mostDecoding.compare_exchange_weak(seen, decoding)) break;
    }
  };
  std::vector<std::future<bool>> bodies;
  for (int i = 0; i < kBodies; ++i) {
    bodies.push_back(std::async(std::launch::async, [&] {
      RequestMemory memory(budget);
      for (std::uint64_t held = 0; held < kBody; held += kPiece) {
        if (!memory.TryCharge(kPiece)) return false;
        note();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      memory.Release(memory.Held());
      memory.TakeTurn();
      return true;
    }));
  }
  for (auto& body : bodies) EXPECT_TRUE(body.get());
  EXPECT_EQ(mostDecoding.load(), kTurns);
  EXPECT_LE(mostCharged.load(), kTurns * kBody + (kBodies - kTurns) * kLarge);
  EXPECT_EQ(budget->Charged(), 0u);

  // Every turn taken and none may wait: the next large body is busy, and a
  // small one still grows.
  LargeDecodes none(1, 0);
  budget->SetLargeDecodes(kLarge, [&none] { return none.Enter(); });
  const LargeDecodes::Turn held = none.Enter();
  RequestMemory large(budget);
  EXPECT_TRUE(large.TryCharge(kLarge));
  EXPECT_FALSE(large.TryCharge(kPiece));
  EXPECT_EQ(large.Refusal(), MemoryRefusal::kBusy);
  RequestMemory small(budget);
  EXPECT_TRUE(small.TryCharge(kPiece));
  small.Release(small.Held());
  large.Release(large.Held());
}

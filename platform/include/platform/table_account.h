// What the readers of compound files hold of their tables, counted against
// a bound the host sets.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

// Where readers count the memory their tables hold. A reader charges the
// account in force on the thread that opens it (TableAccountScope) before its
// tables grow, in steps of kTableChargeStep, and gives everything back when it
// goes. When a charge is refused the reader first lets go of the sectors it
// keeps; if that is not enough, the lookup fails with
// STG_E_INSUFFICIENTMEMORY and leaves the tables as they were, so that it can
// be made again once memory is back.
class TableAccount {
 public:
  virtual ~TableAccount() = default;
  // Takes `bytes` more; false, with nothing taken, when they cannot be had.
  // Called with the reader's lock held, by whichever thread reads.
  virtual bool TryCharge(std::uint64_t bytes) = 0;
  virtual void Release(std::uint64_t bytes) noexcept = 0;
};

inline constexpr std::uint64_t kTableChargeStep = std::uint64_t{16} << 10;

// While it lives, the readers opened on this thread charge `account`; the
// scope it replaced comes back after it.
class TableAccountScope {
 public:
  explicit TableAccountScope(std::shared_ptr<TableAccount> account);
  ~TableAccountScope();
  TableAccountScope(const TableAccountScope&) = delete;
  TableAccountScope& operator=(const TableAccountScope&) = delete;

  static std::shared_ptr<TableAccount> Current();

 private:
  std::shared_ptr<TableAccount> previous_;
};

}  // namespace platform

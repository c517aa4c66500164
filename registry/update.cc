#include "registry/update.h"

#include "log/log.h"
#include "registry/record.h"
#include "registry/rewrite.h"

namespace {

// Forms the record an update writes; -1 (logged) when the password breaks
// the rule or the plain text is too long for a record.
int make_record_or_log(const char* manager, const char* password, char* record) {
  // The same rule as on the host: a password that a session could never
  // give back whole, or that would put control bytes into a record.
  const char* fault = password_fault(password);
  if (fault != nullptr) {
    LogPrint(log_file, LV_ERROR, "refused a password for manager(%s): %s\n", manager, fault);
    return -1;
  }
  int len = make_record(manager, password, record);
  if (len < 0) {
    LogPrint(log_file, LV_ERROR, "Manager record too long.(%s) limit=%zu\n", manager, kPlainMax);
  }
  return len;
}

}  // namespace

int add_manager_key(const char* manager, const char* password) {
  char record[kRecordSize];
  int record_len = make_record_or_log(manager, password, record);
  if (record_len < 0) return kRegistryFailed;
  int added = rewrite_registry(Rewrite::kAdd, manager, nullptr, record, record_len);
  if (added == kAddHasRecord) {
    LogPrint(log_file, LV_INFO, "manager(%s) has a record: nothing written\n", manager);
    return kAddHasRecord;
  }
  return added < 0 ? kRegistryFailed : kRegistryDone;
}

int chg_manager_key(const char* manager, const char* password) {
  LogPrint(log_file, LV_TRACE, "chg_manager_key: manager=%s,pass=%s\n", manager, kMask);
  char record[kRecordSize];
  int record_len = make_record_or_log(manager, password, record);
  if (record_len < 0) return kRegistryFailed;
  int changed = rewrite_registry(Rewrite::kChange, manager, nullptr, record, record_len);
  if (changed == 0) LogPrint(log_file, LV_INFO, "No record of manager %s to change.\n", manager);
  return changed > 0 ? kRegistryDone : kRegistryFailed;
}

int del_manager_key(const char* manager, const char* password) {
  LogPrint(log_file, LV_TRACE, "del_manager_key: manager=%s,pass=%s\n", manager, kMask);
  int removed = rewrite_registry(Rewrite::kRemove, manager, password, nullptr, 0);
  return removed > 0 ? kRegistryDone : kNothingRemoved;
}

int remove_manager_records(const char* manager) {
  return rewrite_registry(Rewrite::kRemoveAll, manager, nullptr, nullptr, 0);
}

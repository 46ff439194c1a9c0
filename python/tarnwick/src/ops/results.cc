/*
 * Turns engine results into new Python objects, the overload being chosen by the C++ type of the
 * result. Most map to a single call; a schema change plan is assembled step by step into a dict,
 * with its wording taken from the two text helpers. Each object made on the way is held by a
 * `PyRef`, so an early return on failure drops the partly built result.
 */
#include "ops/results.h"

#include <string_view>

#include "convert/values_to_py.h"

namespace tarnwick::py {
namespace {

std::string_view change_text(MigrationPlan::Kind kind) {
  switch (kind) {
    case MigrationPlan::Kind::Safe: return "safe";
    case MigrationPlan::Kind::NeedsMigration: return "needs_migration";
    case MigrationPlan::Kind::Breaking: return "breaking";
  }
  // Reached only by a value outside the listed kinds, which then reads as breaking rather than
  // safe.
  return "breaking";
}

// A backfill step carries its target after a colon: field "age" gives
// "backfill_top_level_field:age". Rebuilding indexes names no target.
std::string step_text(const MigrationStep& step) {
  switch (step.kind) {
    case MigrationStep::Kind::BackfillTopLevelField:
      return "backfill_top_level_field:" + step.field;
    case MigrationStep::Kind::BackfillFieldAtPath:
      return "backfill_field_at_path:" + step.path.dotted();
    case MigrationStep::Kind::RebuildIndexes: return "rebuild_indexes";
  }
  return "rebuild_indexes";
}

}  // namespace

PyRef result_object(const std::string& text) { return new_str(text); }

PyRef result_object(const std::vector<std::string>& texts) { return str_list(texts); }

PyRef result_object(const Bytes& bytes) {
  // The explicit length keeps zero bytes inside the data, and the interpreter copies the buffer.
  return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<Py_ssize_t>(bytes.size())));
}

PyRef result_object(uint32_t n) { return PyRef::steal(PyLong_FromUnsignedLong(n)); }

PyRef result_object(const std::pair<uint32_t, uint32_t>& ids) {
  // "k" reads an unsigned long from the variable arguments, so both casts are needed wherever that
  // type is wider than 32 bits.
  return PyRef::steal(Py_BuildValue("(kk)", static_cast<unsigned long>(ids.first),
                                    static_cast<unsigned long>(ids.second)));
}

PyRef result_object(const SchemaChangePlan& plan) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef change = new_str(change_text(plan.change.kind));
  if (!change || PyDict_SetItemString(dict.get(), "change", change.get()) < 0) return {};
  if (plan.change.kind != MigrationPlan::Kind::Safe) {
    PyRef reason = new_str(plan.change.reason);
    if (!reason || PyDict_SetItemString(dict.get(), "reason", reason.get()) < 0) return {};
  }
  PyRef steps = PyRef::steal(PyList_New(0));
  if (!steps) return {};
  for (const MigrationStep& step : plan.steps) {
    PyRef text = new_str(step_text(step));
    // The append takes its own reference, so `text` may release its one each turn.
    if (!text || PyList_Append(steps.get(), text.get()) < 0) return {};
  }
  if (PyDict_SetItemString(dict.get(), "steps", steps.get()) < 0) return {};
  return dict;
}

PyRef result_object(const RowPtr& row) { return row ? row_to_py_dict(*row) : none(); }

}  // namespace tarnwick::py

// Row validation: a validator prepared once per schema version against the one-off functions that
// rebuild the field lookup for every row.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "validation/validation.h"

namespace tarnwick {
namespace {

std::vector<FieldSpec> schema(int n) {
  std::vector<FieldSpec> fields;
  // The primary field counts towards n: schema(4) holds id, f1, f2 and f3.
  fields.push_back(
      FieldSpec{.path = FieldPath{"id"}, .type = FieldType::int64(), .constraints = {}});
  for (int i = 1; i < n; ++i) {
    fields.push_back(FieldSpec{
        .path = FieldPath{fmt::format("f{}", i)},
        .type = FieldType::string(),
        .constraints = {Constraint::max_length(64), Constraint::regex("^[a-z]+[0-9]*$")}});
  }
  return fields;
}

// Must be built with the same n as the schema. Every value satisfies both constraints, for example
// "value3" is 6 characters long, letters then a digit, so no field gives validation a reason to
// refuse the row early.
Row row(int n) {
  Row r;
  r.insert("id", ScalarValue::int64(1));
  for (int i = 1; i < n; ++i)
    r.insert(fmt::format("f{}", i), ScalarValue::string(fmt::format("value{}", i)));
  return r;
}

void BM_PreparedValidator(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Built before the loop, so the cost of preparing the validator is not in the measured time.
  auto validator =
      RowValidator::build(std::make_shared<const std::vector<FieldSpec>>(schema(n)), "id");
  const Row r = row(n);
  for (auto _ : state) benchmark::DoNotOptimize(validator->validate_row(r));
}
BENCHMARK(BM_PreparedValidator)->Arg(4)->Arg(32)->Arg(256);

void BM_OneOffValidation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto fields = schema(n);
  const Row r = row(n);
  // Takes the same schema, row and sizes as BM_PreparedValidator, so the two results compare size
  // by size.
  for (auto _ : state) benchmark::DoNotOptimize(validate_row_flat(fields, "id", r));
}
BENCHMARK(BM_OneOffValidation)->Arg(4)->Arg(32)->Arg(256);

}  // namespace
}  // namespace tarnwick

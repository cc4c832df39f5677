/*
 * Summarizes int64 values as a count, a mean, a scaled variance and a KLL quantile sketch, and
 * converts that summary to and from StatisticsProto. Each value goes to two aggregators, one for
 * quantiles and one for variance, while num_values_ keeps a separate count beside them. Add and
 * Merge feed all three. ToStatisticsProto reads both aggregators back and returns an error unless
 * their counts equal num_values_.
 */
#include "metricsrecorder/statistics_aggregator.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "dist_proc/aggregation/proto/aggregator.pb.h"
#include "dist_proc/aggregation/proto/variance.pb.h"
#include "util/task/status_builder.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

using dist_proc::aggregation::AggregatorStateProto;
using dist_proc::aggregation::KLLQuantileOptions;
using dist_proc::aggregation::Variance;
using dist_proc::aggregation::WrappingAdd;

namespace {

}  // namespace

absl::StatusOr<std::unique_ptr<StatisticsAggregator>>
StatisticsAggregator::Create(const KLLQuantileOptions& options) {
  // Creating the quantiles can fail and a constructor cannot return a status, so they are built
  // first and then handed to the constructor.
  absl::StatusOr<std::unique_ptr<Quantiles>> quantiles =
      Quantiles::Create(options);
  if (!quantiles.ok()) return quantiles.status();
  return std::unique_ptr<StatisticsAggregator>(
      new StatisticsAggregator(*std::move(quantiles)));
}

StatisticsAggregator::StatisticsAggregator(std::unique_ptr<Quantiles> quantiles)
    : quantiles_(std::move(quantiles)), variance_(new Variance()) {}

void StatisticsAggregator::Add(int64_t value) {
  quantiles_->Add(value);
  // A double holds every integer exactly only up to 2^53 in magnitude: 9007199254740993 enters the
  // variance as 9007199254740992.
  variance_->Add(static_cast<double>(value));
  num_values_ = WrappingAdd(num_values_, 1);
}

// For example, a count of 5 with a sketch of 4 gives InvalidArgument, while -1 passes here
// whatever the sketch holds.
absl::Status CheckSummaryCount(const StatisticsProto& statistics) {
  // A negative count is the variance's to refuse.
  if (statistics.num_values() >= 0 &&
      statistics.num_values() != statistics.kll_sketch().num_values()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Summary num_values = ", statistics.num_values(),
        " does not match its sketch's num_values = ",
        statistics.kll_sketch().num_values()));
  }
  return absl::OkStatus();
}

absl::Status StatisticsAggregator::Merge(const StatisticsProto& statistics) {
  // Runs before either aggregator is touched, so a mismatched count leaves the whole object
  // unchanged.
  absl::Status status = CheckSummaryCount(statistics);
  if (!status.ok()) return status;
  status =
      quantiles_->MergeFromProtoWithStatus(statistics.kll_sketch());
  if (!status.ok()) return util::StatusBuilder(std::move(status)).ToStatus();

  // StatisticsProto keeps the moments as plain fields, so the state message that the variance
  // aggregator merges is rebuilt around them: type, count, and the extension with mean and scaled
  // variance.
  AggregatorStateProto variance_state;
  variance_state.set_type(dist_proc::aggregation::VARIANCE);
  variance_state.set_num_values(statistics.num_values());
  auto* state =
      variance_state.MutableExtension(dist_proc::aggregation::variance_state);
  state->set_mean(statistics.mean());
  state->set_scaled_variance(statistics.scaled_variance());
  status = variance_->MergeFromProtoWithStatus(variance_state);
  if (!status.ok()) return util::StatusBuilder(std::move(status)).ToStatus();

  // Reached only once both merges have succeeded; ToStatisticsProto later compares this count with
  // each aggregator's own.
  num_values_ = WrappingAdd(num_values_, statistics.num_values());
  return absl::OkStatus();
}

absl::StatusOr<StatisticsProto> StatisticsAggregator::ToStatisticsProto()
    const {
  StatisticsProto result;
  result.set_num_values(num_values_);

  AggregatorStateProto variance_state;
  if (!variance_->SerializeToProto(&variance_state)) {
    return absl::InternalError("Could not extract variance aggregator state");
  }
  if (variance_state.type() != dist_proc::aggregation::VARIANCE) {
    return absl::InternalError(
        absl::StrCat("Variance aggregator state was invalid, type: ",
                     static_cast<int>(variance_state.type())));
  }
  if (variance_state.num_values() != num_values_) {
    return absl::InternalError(absl::StrCat(
        "Variance aggregator state (num_values = ", variance_state.num_values(),
        ") did not match tracked num_values = ", num_values_));
  }
  const auto& moments =
      variance_state.GetExtension(dist_proc::aggregation::variance_state);
  result.set_mean(moments.mean());
  result.set_scaled_variance(moments.scaled_variance());

  // The sketch is serialized straight into result. If a check below fails, only the error status
  // is returned, so callers get no half-filled proto.
  AggregatorStateProto* sketch = result.mutable_kll_sketch();
  if (!quantiles_->SerializeToProto(sketch)) {
    return absl::InternalError("Could not extract quantile aggregator state");
  }
  if (sketch->type() != dist_proc::aggregation::KLL_QUANTILES) {
    return absl::InternalError(
        absl::StrCat("Quantile aggregator state was invalid, type: ",
                     static_cast<int>(sketch->type())));
  }
  if (sketch->num_values() != num_values_) {
    return absl::InternalError(absl::StrCat(
        "Quantile aggregator state (num_values = ", sketch->num_values(),
        ") did not match tracked num_values = ", num_values_));
  }
  return result;
}

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

# The protobuf schemas of the system, generated from the repository root so
# that the names protobuf registers equal the import strings. Each target is
# linked as a whole archive: every schema registers at load, one copy per
# binary. Included by the root CMakeLists.txt before the folders.

# The one MessageSet message of the process.
rb_proto_library(NAME message_set_proto
  PROTOS util/task/message_set.proto)

# Aggregator state and statistics, with the KLL and variance extensions.
rb_proto_library(NAME aggregation_proto
  PROTOS
    dist_proc/aggregation/proto/aggregator.proto
    dist_proc/aggregation/proto/custom-value-type.proto
    dist_proc/aggregation/proto/kll-quantiles.proto
    dist_proc/aggregation/proto/variance.proto
  DEPS message_set_proto)

# The record batch, the recorder's statistics message and the event codes.
rb_proto_library(NAME records_proto
  PROTOS
    metricsrecorder/statistics.proto
    logs/proto/corvane_records.proto
    logging/event_codes.proto
  DEPS aggregation_proto)

# The event-log upload wire format.
rb_proto_library(NAME eventlog_proto
  PROTOS
    eventlog/proto/log_source_enum.proto
    experiments/framework/extensions/trialbank/proto/experiment_ids.proto
    eventlog/proto/clientanalytics.proto
    eventlog/proto/log_context.proto)

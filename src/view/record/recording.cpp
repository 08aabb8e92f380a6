#include "view/record/recording.hpp"

#include "view/record/segment_repair.hpp"

namespace kavra::view {

Recording::Recording(boost::asio::any_io_executor executor, RecordingSettings settings)
    : store_(settings.directory, clock_, executor, settings.bounds), catalogue_(settings.directory),
      retention_(store_, catalogue_, settings.retention), rounds_(executor) {
    repairRecordings(settings.directory);
    catalogue_.load();
    store_.observe(&catalogue_);
    retentionRound();
}

void Recording::retentionRound() {
    const WallTime now = clock_.now();
    retention_.round(now);
    rounds_.expires_after(Retention::roundInterval);
    rounds_.async_wait([this](const boost::system::error_code& error) {
        if (!error) retentionRound();
    });
}

}  // namespace kavra::view

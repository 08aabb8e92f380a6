// kavra-view -record DIR as one piece: the clock recordings are labelled by, the store the
// recorders write through, the catalogue of what is recorded, and retention's rounds.
// Made at start-up, before the loop's thread runs: what a crash left is repaired and the
// catalogue loaded before anything is written or listed, and a first retention round sees
// at once a disk left full. The feeds' recorders and the recordings' routes then use it on
// the loop's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

#include "view/record/recording_catalogue.hpp"
#include "view/record/recording_clock.hpp"
#include "view/record/recording_store.hpp"
#include "view/record/retention.hpp"

namespace kavra::view {

struct RecordingSettings {
    std::string directory;
    SegmentBounds bounds;
    RetentionPolicy retention;
};

class Recording {
public:
    Recording(boost::asio::any_io_executor executor, RecordingSettings settings);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    RecordingStore& store() { return store_; }
    const RecordingCatalogue& catalogue() const { return catalogue_; }

private:
    // A round now, and the next after Retention::roundInterval.
    void retentionRound();

    RecordingClock clock_;
    RecordingStore store_;
    RecordingCatalogue catalogue_;
    Retention retention_;
    boost::asio::steady_timer rounds_;
};

}  // namespace kavra::view

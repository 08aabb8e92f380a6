/*
 * Keeps client entries dense and unordered, with places_ mapping each connection to its entry's
 * index. While an entry holds a lent socket, its record points at the deadline inside that entry,
 * so moving an entry means repointing its record, and add and removeAt take back the loan before
 * they replace or drop one.
 */
#include "distribution/client_table.hpp"

namespace kavra {

ClientTable::~ClientTable() {
    for (ClientEntry& entry : entries_) {
        entry.record->lentDeadline = nullptr;
        entry.record->ch.abandonReader();
    }
}

void ClientTable::add(std::shared_ptr<client> c) {
    auto [place, added] = places_.try_emplace(c->conn.get(), entries_.size());
    if (!added) {
        giveBack(entries_[place->second]);
        entries_[place->second].record = std::move(c);
        return;
    }
    const ClientEntry* before = entries_.data();
    entries_.push_back(ClientEntry{std::move(c)});
    // Growth moved the array, so records still pointing at lent deadlines in the old storage would
    // dangle.
    if (entries_.data() != before) {
        for (ClientEntry& entry : entries_) follow(entry);
    }
}

std::shared_ptr<client> ClientTable::removeAt(std::size_t place) {
    giveBack(entries_[place]);
    std::shared_ptr<client> removed = std::move(entries_[place].record);
    places_.erase(removed->conn.get());
    if (place + 1 != entries_.size()) {
        // Removing place 1 of 4 moves entry 3 to place 1, so its index and its deadline pointer
        // are both corrected.
        entries_[place] = std::move(entries_.back());
        places_[entries_[place].record->conn.get()] = place;
        follow(entries_[place]);
    }
    entries_.pop_back();
    return removed;
}

std::shared_ptr<client> ClientTable::remove(const client& c) {
    auto place = places_.find(c.conn.get());
    if (place == places_.end()) return nullptr;
    return removeAt(place->second);
}

bool ClientTable::lend(ClientEntry& entry) {
    client& c = *entry.record;
    if (!c.ch.readerParked() || c.conn->fd() < 0) return false;
    entry.lentFd = c.conn->fd();
    entry.lentDeadline = c.conn->deadline();
    c.lentDeadline = &entry.lentDeadline;
    return true;
}

void ClientTable::giveBack(ClientEntry& entry) {
    if (entry.lentFd < 0) return;
    client& c = *entry.record;
    c.conn->setDeadline(entry.lentDeadline);
    c.lentDeadline = nullptr;
    entry.lentFd = -1;
}

std::int32_t ClientTable::putOnQueue(ClientEntry& entry, const Chunk& chunk) {
    client& c = *entry.record;
    c.ch.put(chunk);
    return c.addPending();
}

std::int32_t ClientTable::handBack(ClientEntry& entry, const Chunk& chunk, std::size_t sent, int error) {
    giveBack(entry);
    client& c = *entry.record;
    // The chunk in hand counts as pending until the loop has written it.
    const std::int32_t pending = c.addPending();
    // The loop resumes inside this call and may finish the chunk, so the loan is returned and the
    // count taken beforehand.
    c.resumeWith(chunk, sent, error);
    return pending;
}

void ClientTable::follow(ClientEntry& entry) {
    if (entry.lentFd >= 0) entry.record->lentDeadline = &entry.lentDeadline;
}

}  // namespace kavra

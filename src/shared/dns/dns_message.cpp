/*
 * Converts DNS messages between wire bytes and structures, and compares names and records.
 * Decoding runs one Reader over the datagram, its position moving through the header, the
 * questions and the three record sections; the first fault stops it and only the reason comes
 * back. Encoding runs one Writer whose output grows in the same order and which remembers where
 * name suffixes were written, so that later names can point to them. Those offsets count from the
 * first header byte, so the Writer's buffer must hold the whole message from its start.
 */
#include "shared/dns/dns_message.hpp"

#include "shared/base/ascii.hpp"

#include <algorithm>

#include <map>

namespace kavra::mdns {

// Not reversible: the one label "a.b" and the two labels "a" and "b" both print as "a.b.", so
// compare names with sameName and not by this text.
std::string nameText(const DnsName& name) {
    if (name.empty()) return ".";
    std::string text;
    for (const auto& label : name) {
        text += label;
        text += '.';
    }
    return text;
}

bool sameName(const DnsName& a, const DnsName& b) {
    const auto sameLabel = [](const std::string& x, const std::string& y) {
        // The four-iterator form also compares lengths, so a label that is only a prefix of the
        // other does not match.
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](char p, char q) { return asciiLower(p) == asciiLower(q); });
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameLabel);
}

namespace {

bool sameData(const RecordData& a, const RecordData& b) {
    // With equal indexes, the std::get calls on b below cannot throw.
    if (a.index() != b.index()) return false;
    if (const auto* p = std::get_if<PtrData>(&a)) return sameName(p->target, std::get<PtrData>(b).target);
    if (const auto* s = std::get_if<SrvData>(&a)) {
        const auto& t = std::get<SrvData>(b);
        return s->priority == t.priority && s->weight == t.weight && s->port == t.port &&
               sameName(s->target, t.target);
    }
    // Only RawData gets here. Its bytes must match exactly, letter case included.
    return a == b;
}

}  // namespace

bool sameRecord(const DnsRecord& a, const DnsRecord& b) {
    // Masking the top bit makes class 0x8001 (IN with cache-flush) equal to 0x0001.
    return a.type == b.type && (a.rclass & ~classTopBit) == (b.rclass & ~classTopBit) &&
           sameName(a.name, b.name) && sameData(a.data, b.data);
}

std::string_view decodeErrorText(DecodeError error) {
    switch (error) {
    case DecodeError::shortHeader: return "message shorter than its 12-byte header";
    case DecodeError::namePastEnd: return "name runs past the end of the message";
    case DecodeError::labelPastEnd: return "label runs past the end of the message";
    case DecodeError::badLabelType: return "label length over 63 or of an unknown label type";
    case DecodeError::pointerPastEnd: return "compression pointer runs past the end of the message";
    case DecodeError::pointerNotBackwards: return "compression pointer does not point backwards";
    case DecodeError::nameTooLong: return "name longer than 255 bytes";
    case DecodeError::questionPastEnd: return "question runs past the end of the message";
    case DecodeError::recordHeaderPastEnd: return "record header runs past the end of the message";
    case DecodeError::recordDataPastEnd: return "record data runs past the end of the message";
    case DecodeError::ptrLengthMismatch: return "PTR data length does not match its name";
    case DecodeError::srvTooShort: return "SRV data shorter than its fixed fields";
    case DecodeError::srvLengthMismatch: return "SRV data length does not match its target";
    }
    // The decoder makes no other value; the switch names them all, so a new one without
    // its text does not compile with warnings as errors.
    __builtin_unreachable();
}

namespace {

constexpr std::size_t headerBytes = 12;

// Reading: every access goes through `need`, so no offset computed from the input is
// ever used before it has been checked against the end of the datagram.
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    DecodeError error{};

    // Every failure returns at once, so the reason kept is the first fault met.
    bool fail(DecodeError why) {
        error = why;
        return false;
    }
    bool need(std::size_t count, DecodeError why) {
        // Subtracting keeps a huge count from wrapping around, which pos + count could do. It
        // relies on pos never being beyond the end.
        if (count > bytes.size() - pos) return fail(why);
        return true;
    }
    // Big-endian: the bytes 01 2C give 300. This and u32 check nothing themselves, so the caller
    // must have asked `need` for the bytes first.
    std::uint16_t u16() {
        std::uint16_t v = static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
        pos += 2;
        return v;
    }
    std::uint32_t u32() {
        // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24
        // would not fit a signed int.
        std::uint32_t v = std::uint32_t{bytes[pos]} << 24 | std::uint32_t{bytes[pos + 1]} << 16 |
                          std::uint32_t{bytes[pos + 2]} << 8 | std::uint32_t{bytes[pos + 3]};
        pos += 4;
        return v;
    }

    // A pointer must lead strictly before the start of the labels it interrupts. The
    // start moves back with every jump, so a cycle or a forward pointer cannot pass and
    // the walk ends after at most one jump per byte of the message.
    bool name(DnsName& out) {
        // The cursor follows the labels wherever pointers lead, while pos stays at the name's
        // start until it is known where the name ends in the record itself.
        std::size_t cursor = pos;
        std::size_t segmentStart = pos;
        // Counts the name as if written out in full, labels reached through pointers included, so
        // a short chain of pointers cannot build a name over the limit.
        std::size_t wireBytes = 1;  // the root label
        bool jumped = false;
        for (;;) {
            if (cursor >= bytes.size()) return fail(DecodeError::namePastEnd);
            const std::uint8_t length = bytes[cursor];
            // The top two bits tell the kind: 11 is a pointer, 00 a plain label. What passes the
            // check for 00 is therefore at most 63.
            const std::uint8_t kind = length & 0xC0;
            if (kind == 0xC0) {
                if (cursor + 2 > bytes.size())
                    return fail(DecodeError::pointerPastEnd);
                // The low 14 bits are the offset from the start of the message: C0 0C points to
                // byte 12, just after the header.
                const std::size_t target = std::size_t{length & 0x3Fu} << 8 | bytes[cursor + 1];
                // For a name whose labels start at byte 40, the first pointer may lead to byte 39
                // at most; if it leads to 20, the next may lead to 19 at most.
                if (target >= segmentStart)
                    return fail(DecodeError::pointerNotBackwards);
                // Only the first pointer ends the name in place. Whatever follows in the record
                // starts right after its two bytes, however many more jumps come.
                if (!jumped) pos = cursor + 2;
                jumped = true;
                cursor = target;
                segmentStart = target;
                continue;
            }
            if (kind != 0) return fail(DecodeError::badLabelType);
            if (length == 0) {
                if (!jumped) pos = cursor + 1;
                return true;
            }
            if (cursor + 1 + length > bytes.size())
                return fail(DecodeError::labelPastEnd);
            wireBytes += 1 + length;
            if (wireBytes > maxNameBytes) return fail(DecodeError::nameTooLong);
            // Labels are added to what `out` already holds, so callers pass an empty name. After a
            // failure it may hold the first few labels.
            out.emplace_back(reinterpret_cast<const char*>(bytes.data() + cursor + 1), length);
            cursor += 1 + length;
        }
    }

    bool question(DnsQuestion& q) {
        if (!name(q.name)) return false;
        if (!need(4, DecodeError::questionPastEnd)) return false;
        q.type = u16();
        q.qclass = u16();
        return true;
    }

    bool record(DnsRecord& r) {
        if (!name(r.name)) return false;
        if (!need(10, DecodeError::recordHeaderPastEnd)) return false;
        r.type = u16();
        r.rclass = u16();
        r.ttl = u32();
        const std::size_t length = u16();
        if (!need(length, DecodeError::recordDataPastEnd)) return false;
        // Names below are checked against the end of the message only, so this mark is what shows
        // whether they also ended where the record's data does.
        const std::size_t end = pos + length;
        if (r.type == typePtr) {
            PtrData ptr;
            if (!name(ptr.target)) return false;
            // Catches both a name that stops early, leaving stray bytes, and one that runs on into
            // the next record.
            if (pos != end) return fail(DecodeError::ptrLengthMismatch);
            r.data = std::move(ptr);
        } else if (r.type == typeSrv) {
            SrvData srv;
            // Six bytes are the priority, weight and port. Without this check the three reads
            // could go past the end of the datagram.
            if (length < 6) return fail(DecodeError::srvTooShort);
            srv.priority = u16();
            srv.weight = u16();
            srv.port = u16();
            if (!name(srv.target)) return false;
            if (pos != end) return fail(DecodeError::srvLengthMismatch);
            r.data = std::move(srv);
        } else {
            r.data = RawData{{bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                              bytes.begin() + static_cast<std::ptrdiff_t>(end)}};
            pos = end;
        }
        return true;
    }

    // Entries are appended one by one as they decode: a count larger than the data
    // fails at the first entry that is not there, without reserving room for the count.
    bool records(std::size_t count, std::vector<DnsRecord>& out) {
        for (std::size_t i = 0; i < count; ++i) {
            DnsRecord r;
            if (!record(r)) return false;
            out.push_back(std::move(r));
        }
        return true;
    }
};

// Builds the message in `out`. A method that returns false may leave part of a record there, so
// the whole output must then be dropped, as encodeMessage does.
struct Writer {
    Compression compression;
    std::vector<std::uint8_t> out;
    // Maps a name's trailing labels to the offset where they were written. Keys match byte for
    // byte, so "Local" and "local" get separate entries and each name keeps its spelling.
    std::map<DnsName, std::uint16_t> suffixes;

    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }

    bool name(const DnsName& labels) {
        // Every label is checked before the first byte goes out. The name _tcp.local counts 1 + 5
        // + 6 = 12 bytes: the root byte, then each label with its length byte.
        std::size_t wireBytes = 1;
        for (const auto& label : labels) {
            // An empty label would be written as a zero byte, which ends the name and would cut
            // off the labels after it.
            if (label.empty() || label.size() > maxLabelBytes) return false;
            wireBytes += 1 + label.size();
        }
        if (wireBytes > maxNameBytes) return false;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (compression == Compression::on) {
                // After _kavra._tcp.local, the table holds that name, _tcp.local and local. A
                // later printer._tcp.local then writes only "printer" and a pointer to _tcp.local.
                DnsName suffix(labels.begin() + static_cast<std::ptrdiff_t>(i), labels.end());
                if (auto found = suffixes.find(suffix); found != suffixes.end()) {
                    // The stored offset is below 0x4000, so it leaves the two marker bits alone:
                    // offset 12 becomes C0 0C. No root byte follows, as the labels pointed to
                    // bring their own.
                    u16(static_cast<std::uint16_t>(0xC000 | found->second));
                    return true;
                }
                // Pointers have 14 bits: later names can only refer to the first 16 KiB.
                if (out.size() < 0x4000)
                    suffixes.emplace(std::move(suffix), static_cast<std::uint16_t>(out.size()));
            }
            u8(static_cast<std::uint8_t>(labels[i].size()));
            out.insert(out.end(), labels[i].begin(), labels[i].end());
        }
        u8(0);
        return true;
    }

    bool data(const RecordData& d) {
        if (const auto* ptr = std::get_if<PtrData>(&d)) return name(ptr->target);
        if (const auto* srv = std::get_if<SrvData>(&d)) {
            u16(srv->priority);
            u16(srv->weight);
            u16(srv->port);
            return name(srv->target);
        }
        const auto& raw = std::get<RawData>(d).bytes;
        out.insert(out.end(), raw.begin(), raw.end());
        return true;
    }

    bool record(const DnsRecord& r) {
        if (!name(r.name)) return false;
        u16(r.type);
        u16(r.rclass);
        u32(r.ttl);
        // The data's length is unknown until its names are compressed, so two zero bytes hold its
        // place and are filled in below.
        const std::size_t lengthAt = out.size();
        u16(0);
        if (!data(r.data)) return false;
        // The 2 takes off the length field itself, leaving the data bytes alone.
        const std::size_t length = out.size() - lengthAt - 2;
        if (length > 0xFFFF) return false;
        out[lengthAt] = static_cast<std::uint8_t>(length >> 8);
        out[lengthAt + 1] = static_cast<std::uint8_t>(length);
        return true;
    }
};

}  // namespace

DecodeResult decodeMessage(std::span<const std::uint8_t> bytes) {
    Reader in{bytes, 0, {}};
    if (!in.need(headerBytes, DecodeError::shortHeader)) return {{}, in.error};
    DnsMessage m;
    m.id = in.u16();
    m.flags = in.u16();
    // The four counts must be read in this order, before any entry, as they say where one section
    // ends and the next begins.
    const std::size_t questions = in.u16();
    const std::size_t answers = in.u16();
    const std::size_t authorities = in.u16();
    const std::size_t additionals = in.u16();
    for (std::size_t i = 0; i < questions; ++i) {
        DnsQuestion q;
        // Questions already decoded are thrown away: the caller gets a whole message or none.
        if (!in.question(q)) return {{}, in.error};
        m.questions.push_back(std::move(q));
    }
    if (!in.records(answers, m.answers) || !in.records(authorities, m.authorities) ||
        !in.records(additionals, m.additionals))
        return {{}, in.error};
    // Bytes after the last counted record are tolerated, as most resolvers do.
    return {std::move(m), {}};
}

std::optional<std::vector<std::uint8_t>> encodeMessage(const DnsMessage& m,
                                                       Compression compression) {
    // The header's counts have 16 bits. A larger section would have its count cut short by the
    // casts below.
    for (std::size_t count : {m.questions.size(), m.answers.size(), m.authorities.size(),
                              m.additionals.size()})
        if (count > 0xFFFF) return std::nullopt;
    Writer w{compression, {}, {}};
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(static_cast<std::uint16_t>(m.questions.size()));
    w.u16(static_cast<std::uint16_t>(m.answers.size()));
    w.u16(static_cast<std::uint16_t>(m.authorities.size()));
    w.u16(static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        if (!w.name(q.name)) return std::nullopt;
        w.u16(q.type);
        w.u16(q.qclass);
    }
    // The same order as the counts in the header, which is all that tells a reader which section a
    // record belongs to.
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& r : *section)
            if (!w.record(r)) return std::nullopt;
    if (w.out.size() > 0xFFFF) return std::nullopt;
    // A member of a local object is not moved on return by itself, so without std::move the buffer
    // would be copied.
    return std::move(w.out);
}

std::optional<RawData> txtData(const std::vector<std::string>& strings) {
    RawData data;
    if (strings.empty()) data.bytes.push_back(0);
    for (const auto& s : strings) {
        // The length goes into one byte, so 255 is the most it can tell.
        if (s.size() > 255) return std::nullopt;
        // The string "a=1" becomes 03 61 3D 31. An empty string in the list becomes a single zero
        // byte.
        data.bytes.push_back(static_cast<std::uint8_t>(s.size()));
        data.bytes.insert(data.bytes.end(), s.begin(), s.end());
    }
    return data;
}

}  // namespace kavra::mdns

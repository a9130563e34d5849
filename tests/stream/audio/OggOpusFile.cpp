/*
 * Wraps already encoded Opus packets in an Ogg container held in memory. Two header packets go
 * first, each flushed to its own page, then the audio packets with a running sample position. One
 * writer holds the libogg stream state and collects finished pages as bytes, so packets must be
 * added in playing order.
 */
#include "OggOpusFile.h"

#include <ogg/ogg.h>

namespace stream::test {

namespace {

void appendLittleEndian(QByteArray& bytes, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        // Lowest byte first: 48000 is 0xBB80, so four bytes come out as 80 BB 00 00.
        bytes.append(char((value >> (8 * i)) & 0xff));
    }
}

QByteArray identificationHeader() {
    QByteArray head("OpusHead");
    head.append(char(1));                // version
    head.append(char(2));                // channels
    appendLittleEndian(head, 0, 2);      // pre-skip
    appendLittleEndian(head, 48000, 4);  // input rate
    appendLittleEndian(head, 0, 2);      // output gain
    head.append(char(0));                // mapping family: mono or stereo
    return head;
}

QByteArray commentHeader() {
    const QByteArray vendor("quorix test");
    QByteArray tags("OpusTags");
    appendLittleEndian(tags, uint32_t(vendor.size()), 4);
    tags.append(vendor);
    appendLittleEndian(tags, 0, 4);  // no comments
    return tags;
}

class OggWriter {
public:
    OggWriter() { ogg_stream_init(&stream_, 0x51c0ffee); }
    ~OggWriter() { ogg_stream_clear(&stream_); }

    void add(const QByteArray& data, int64_t granule, bool first, bool last) {
        ogg_packet packet{};
        // libogg's field is not const, hence the cast; ogg_stream_packetin copies the data, so a
        // temporary array will do.
        packet.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(data.constData()));
        packet.bytes = data.size();
        packet.b_o_s = first;
        packet.e_o_s = last;
        packet.granulepos = granule;
        packet.packetno = number_++;
        ogg_stream_packetin(&stream_, &packet);
    }
    // The headers stand on pages of their own; audio pages fill up as libogg likes.
    void flush() { drain(ogg_stream_flush); }
    void pages() { drain(ogg_stream_pageout); }
    QByteArray bytes() const { return bytes_; }

private:
    void drain(int (*next)(ogg_stream_state*, ogg_page*)) {
        ogg_page page;
        // The page points into the stream's own buffers, so header and body are copied out before
        // the next call.
        while (next(&stream_, &page) != 0) {
            bytes_.append(reinterpret_cast<const char*>(page.header), page.header_len);
            bytes_.append(reinterpret_cast<const char*>(page.body), page.body_len);
        }
    }

    ogg_stream_state stream_;
    int64_t number_ = 0;
    QByteArray bytes_;
};

}  // namespace

QByteArray oggOpusFile(const std::vector<std::vector<uint8_t>>& packets) {
    OggWriter writer;
    writer.add(identificationHeader(), 0, true, false);
    writer.flush();
    writer.add(commentHeader(), 0, false, false);
    writer.flush();
    int64_t granule = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The granule position counts samples up to the packet's end: the third packet carries
        // 2880.
        granule += 960;
        const QByteArray packet(reinterpret_cast<const char*>(packets[i].data()),
                                qsizetype(packets[i].size()));
        writer.add(packet, granule, false, i + 1 == packets.size());
        writer.pages();
    }
    // Writes out what pageout still holds back for a fuller page.
    writer.flush();
    return writer.bytes();
}

}  // namespace stream::test

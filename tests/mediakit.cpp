// This file implements the media test helpers.
#include "tests/mediakit.h"

#include <algorithm>

#include <stdio.h>
#include <string.h>

#include "bitstream/nalu.h"
#include "tests/testkit.h"

// Cuts elementary streams, Ogg and raw audio into the pieces a test feeds to a writer, and checks
// the resulting files in two ways: by walking their bytes here and by running ffmpeg, ffprobe and
// GStreamer tools on them. The H.264 and H.265 helpers both build on units_of, the MP4 listings on
// box_size and the AVI walk on le32. The helpers take whole strings or paths and share no mutable
// state, so they can be called in any order. Malformed input makes the splitters and walkers stop
// and return what they have gathered so far, so a test has to check counts to notice a short
// result.
std::string fixture(const std::string &name)
{
    return std::string(CK_FIXTURES) + "/" + name;
}

struct Unit {
    size_t start; // of the start code
    size_t len;   // including the start code
    int type;
};

// Records where the NAL units lie instead of copying them, so callers cut them out of es with
// substr. The walk ends at the first call that yields no further unit.
static std::vector<Unit> units_of(const std::string &es, int codec)
{
    std::vector<Unit> out;
    const uint8_t *base = (const uint8_t *)es.data();
    const uint8_t *p = base;
    int left = (int)es.size();
    while (p != nullptr && left > 0) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == nullptr) {
            break;
        }
        // The splitter returns the end of the unit, so its beginning is found by stepping back ul
        // bytes, start code included. Bytes between p and that point belong to no unit and are
        // left out.
        const uint8_t *start = next - ul;
        int type = codec == VIDEO_CODEC_H264 ? avc_nalu_type(start, ul) : hevc_nalu_type(start, ul);
        out.push_back({(size_t)(start - base), (size_t)ul, type});
        left -= (int)(next - p);
        p = next;
    }
    return out;
}

// Tells coded picture data from headers and other units: NAL types 1 to 5 in H.264, 0 to 31 in
// H.265.
static bool is_vcl(int codec, int type)
{
    return codec == VIDEO_CODEC_H264 ? (type >= 1 && type <= 5) : type < 32;
}

// Units collect in pending until a picture unit closes the entry, so SPS, PPS, IDR slice, slice
// gives two entries, the first holding three units. An entry is closed by every slice unit, so a
// picture coded as several slices yields several entries. Units after the last picture are not
// returned.
std::vector<std::string> split_avc_frames(const std::string &es, int codec)
{
    std::vector<std::string> frames;
    std::string pending;
    for (const Unit &u : units_of(es, codec)) {
        pending += es.substr(u.start, u.len);
        if (is_vcl(codec, u.type)) {
            frames.push_back(pending);
            pending.clear();
        }
    }
    return frames;
}

std::map<int, std::string> param_sets(const std::string &es, int codec)
{
    std::map<int, std::string> sets;
    for (const Unit &u : units_of(es, codec)) {
        // SPS and PPS are types 7 and 8 in H.264; VPS, SPS and PPS are 32 to 34 in H.265. The
        // first set of a type wins and later repeats are ignored.
        bool ps = codec == VIDEO_CODEC_H264 ? (u.type == 7 || u.type == 8)
                                            : (u.type >= 32 && u.type <= 34);
        if (ps && sets.count(u.type) == 0) {
            sets[u.type] = es.substr(u.start, u.len);
        }
    }
    return sets;
}

// Cuts at VOP start codes (00 00 01 B6), except at the first, which keeps the headers in front of
// it. With VOPs at 20, 100 and 250 in 300 bytes, the frames are 0-100, 100-250 and 250-300.
// Headers between two VOPs stay at the end of the earlier frame; a stream without a VOP gives no
// frames.
std::vector<std::string> split_mpeg4_frames(const std::string &es)
{
    std::vector<std::string> frames;
    size_t frame_start = 0;
    size_t pos = 0;
    bool seen_vop = false;
    // The explicit length 3 is needed because the pattern starts with NUL bytes, which would
    // otherwise end the string at once.
    while ((pos = es.find(std::string("\0\0\1", 3), pos)) != std::string::npos) {
        if (pos + 3 < es.size() && (uint8_t)es[pos + 3] == 0xB6) {
            if (seen_vop) {
                frames.push_back(es.substr(frame_start, pos - frame_start));
                frame_start = pos;
            }
            seen_vop = true;
        }
        pos += 3;
    }
    if (seen_vop) {
        frames.push_back(es.substr(frame_start));
    }
    return frames;
}

std::vector<std::string> split_adts(const std::string &es)
{
    std::vector<std::string> frames;
    size_t pos = 0;
    while (pos + 7 <= es.size()) {
        const uint8_t *p = (const uint8_t *)es.data() + pos;
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) {
            break;
        }
        // The 13-bit frame length spans three bytes and counts the header too. With the low bits
        // of p[3] at 0, p[4] = 0x20 and p[5] = 0xFF it is 256 + 7 = 263.
        size_t len = ((size_t)(p[3] & 3) << 11) | ((size_t)p[4] << 3) | (p[5] >> 5);
        // A length below the 7-byte header cannot be right, and a length of 0 would keep pos in
        // place for good. A frame cut off by the end of the data is not returned.
        if (len < 7 || pos + len > es.size()) {
            break;
        }
        frames.push_back(es.substr(pos, len));
        pos += len;
    }
    return frames;
}

// The last piece is shorter when size does not divide the data: 400 bytes by 160 gives 160, 160
// and 80. size must be above 0, as pos advances by it.
std::vector<std::string> split_fixed(const std::string &data, size_t size)
{
    std::vector<std::string> out;
    for (size_t pos = 0; pos < data.size(); pos += size) {
        out.push_back(data.substr(pos, size));
    }
    return out;
}

// Rebuilds packets from the segment tables of the pages. packet lives outside the page loop, so a
// packet continued on the next page is joined. Serial numbers are not looked at, so the input
// should hold a single logical stream.
std::vector<std::string> split_ogg(const std::string &ogg)
{
    std::vector<std::string> out;
    std::string packet;
    size_t pos = 0;
    while (pos + 27 <= ogg.size() && ogg.compare(pos, 4, "OggS") == 0) {
        size_t nsegs = (uint8_t)ogg[pos + 26];
        size_t data = pos + 27 + nsegs;
        if (data > ogg.size()) {
            break;
        }
        for (size_t i = 0; i < nsegs; i++) {
            size_t lace = (uint8_t)ogg[pos + 27 + i];
            if (data + lace > ogg.size()) {
                return out;
            }
            packet.append(ogg, data, lace);
            data += lace;
            // A segment of 255 bytes means the packet goes on; a shorter one ends it. 600 bytes
            // are laced as 255, 255, 90, and exactly 510 bytes as 255, 255, 0.
            if (lace < 255) {
                out.push_back(packet);
                packet.clear();
            }
        }
        pos = data;
    }
    return out;
}

std::string decode_errors(const std::string &path)
{
    std::string out;
    int rc = tk_run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"},
                    "", &out, 120000);
    // An empty result means success to callers, so a failing exit without output must still
    // produce some text.
    if (rc != 0 && out.empty()) {
        out = "ffmpeg exited with " + std::to_string(rc);
    }
    if (out.size() > 800) {
        out = out.substr(0, 800) + "...";
    }
    return out;
}

// The chosen output format prints one key=value pair per line. Lines are split at the first '=',
// so a value may contain more of them; a repeated key keeps its last value, and a stream that is
// not found leaves the map empty.
std::map<std::string, std::string> probe_stream(const std::string &path, const std::string &sel)
{
    std::string out;
    tk_run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", sel,
            "-show_entries",
            "stream=codec_name,width,height,nb_read_frames,sample_rate,channels,codec_tag,"
            "r_frame_rate,duration,start_time,profile",
            "-of", "default=nw=1", path},
           "", &out, 120000);
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    return fields;
}

double stream_end(const std::string &path, const std::string &sel)
{
    std::string out;
    tk_run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", sel, "-show_entries",
            "packet=pts_time,dts_time,duration_time", "-of", "csv=p=0", path},
           "", &out, 120000);
    double end = -1;
    size_t pos = 0;
    while (pos < out.size()) {
        // pts,dts,duration; AVI video packets carry no pts: the dts counts.
        char pts[32] = "", dts[32] = "";
        double dur = 0;
        // A line whose duration is not a number, such as N/A, converts only two fields and is
        // skipped. The width 31 leaves room for the terminating NUL in the 32-byte buffers.
        if (sscanf(out.c_str() + pos, "%31[^,],%31[^,],%lf", pts, dts, &dur) == 3) {
            double t = strcmp(pts, "N/A") != 0 ? atof(pts) : atof(dts);
            // The largest end is kept, not the last one, because reordered frames are listed in
            // file order. A packet at 1.96 lasting 0.04 gives 2.0.
            end = t + dur > end ? t + dur : end;
        }
        size_t nl = out.find('\n', pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return end;
}

// Does no bounds check: the caller must make sure that off + 4 does not pass the end of s.
uint32_t le32(const std::string &s, size_t off)
{
    const uint8_t *p = (const uint8_t *)s.data() + off;
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t le16(const std::string &s, size_t off)
{
    const uint8_t *p = (const uint8_t *)s.data() + off;
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Walks the top-level chunks after the 12-byte RIFF header and goes into movi and idx1. The fields
// gathered before a problem stay filled in, so callers should look at ok or error first.
AviLayout avi_layout(const std::string &path)
{
    AviLayout l;
    std::string f = tk_read(path);
    if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "AVI ") != 0) {
        l.error = "not RIFF AVI";
        return l;
    }
    l.riff_size = le32(f, 4);
    size_t off = 12;
    while (off + 12 <= f.size()) {
        std::string id = f.substr(off, 4);
        uint32_t size = le32(f, off + 4);
        if (id == "LIST" && f.compare(off + 8, 4, "hdrl") == 0) {
            l.hdrl_size = size;
        } else if (id == "LIST" && f.compare(off + 8, 4, "movi") == 0) {
            l.movi_list_offset = (uint32_t)off;
            l.movi_size = size;
            // A size of 0xFFFFFFFF marks a list that was never finished, so its chunks run to the
            // end of the file. The outer walk then has to stop, as there is no real size to step
            // over.
            uint64_t end = size == 0xFFFFFFFF ? f.size() : off + 8 + (uint64_t)size;
            size_t c = off + 12;
            while (c + 8 <= end && c + 8 <= f.size()) {
                uint32_t cs = le32(f, c + 4);
                if (c + 8 + cs > f.size()) {
                    break; // truncated chunk
                }
                l.chunks.push_back({f.substr(c, 4), (uint32_t)c, cs});
                // RIFF pads odd chunks to an even length without counting the pad byte: a 5-byte
                // chunk takes 8 + 5 + 1 = 14 bytes.
                c += 8 + cs + (cs & 1);
            }
            if (size == 0xFFFFFFFF) {
                break;
            }
        } else if (id == "idx1") {
            l.has_idx1 = true;
            l.idx1_offset = (uint32_t)off;
            l.idx1_size = size;
            // An index entry is 16 bytes: id, flags, offset and length. A partial entry at the end
            // is ignored.
            for (size_t e = off + 8; e + 16 <= off + 8 + size && e + 16 <= f.size(); e += 16) {
                l.index.push_back(
                    {f.substr(e, 4), le32(f, e + 4), le32(f, e + 8), le32(f, e + 12)});
            }
        }
        off += 8 + (uint64_t)size + (size & 1);
    }
    l.ok = l.hdrl_size != 0 && l.movi_list_offset != 0;
    if (!l.ok) {
        l.error = "no hdrl or movi";
    }
    return l;
}

// Size of the box at off (whole box, 0 when it cannot be read) and of its
// header; a box of size 0 runs to end.
static uint64_t box_size(const std::string &f, size_t off, size_t end, size_t *hdr)
{
    if (off + 8 > end)
        return 0;
    uint64_t size = 0;
    for (int i = 0; i < 4; i++)
        size = size << 8 | (uint8_t)f[off + i];
    *hdr = 8;
    // A 32-bit size of 1 announces a 64-bit size after the type, which makes the header 16 bytes
    // long. Without room for it the size stays 1 and is rejected by the final check.
    if (size == 1 && off + 16 <= end) {
        size = 0;
        for (int i = 0; i < 8; i++)
            size = size << 8 | (uint8_t)f[off + 8 + i];
        *hdr = 16;
    } else if (size == 0) {
        size = end - off;
    }
    return size < *hdr ? 0 : size;
}

std::vector<std::string> mp4_top_boxes(const std::string &f)
{
    std::vector<std::string> out;
    size_t off = 0, hdr = 0;
    while (off + 8 <= f.size()) {
        uint64_t size = box_size(f, off, f.size(), &hdr);
        // The type is listed before the size is judged, so a box with an unreadable size still
        // shows up as the last entry.
        out.push_back(f.substr(off + 4, 4));
        if (size == 0)
            break;
        off += size;
    }
    return out;
}

// Lists boxes depth first, a parent ahead of its children, and descends only into the plain
// containers named here. Other boxes, such as stsd, are listed but not opened.
static void walk_boxes(const std::string &f, size_t off, size_t end, const std::string &prefix,
                       std::vector<std::string> &out)
{
    static const std::string containers[] = {"trak", "mdia", "minf", "stbl", "edts", "dinf"};
    size_t hdr = 0;
    while (off + 8 <= end) {
        uint64_t size = box_size(f, off, end, &hdr);
        // A box must lie inside its parent; one that overruns it ends this level, while the levels
        // above carry on.
        if (size == 0 || size > end - off)
            break;
        std::string type = f.substr(off + 4, 4);
        out.push_back(prefix + type);
        if (std::find(std::begin(containers), std::end(containers), type) != std::end(containers))
            walk_boxes(f, off + hdr, off + size, prefix + type + "/", out);
        off += size;
    }
}

std::vector<std::string> mp4_moov_boxes(const std::string &f)
{
    std::vector<std::string> out;
    size_t off = 0, hdr = 0, moov = std::string::npos, moov_end = 0;
    while (off + 8 <= f.size()) {
        uint64_t size = box_size(f, off, f.size(), &hdr);
        if (size == 0 || size > f.size() - off)
            break;
        // A later moov replaces an earlier one, and the range starts behind the header, so the
        // paths begin below moov itself.
        if (f.compare(off + 4, 4, "moov") == 0) {
            moov = off + hdr;
            moov_end = off + size;
        }
        off += size;
    }
    if (moov != std::string::npos)
        walk_boxes(f, moov, moov_end, "", out);
    return out;
}

std::string packet_table(const std::string &path)
{
    std::string out;
    tk_run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
            "packet=stream_index,pts,dts,duration,flags,size", "-of", "csv", path},
           "", &out, 120000);
    return out;
}

// With sync=false the sinks do not wait for the clock, so playback runs as fast as decoding
// allows. *duration is set only when "" is returned; 0:01:02.5 becomes 62.5.
std::string gst_play_errors(const std::string &path, double *duration)
{
    std::string out;
    int rc = tk_run({"/usr/bin/gst-launch-1.0", "-q", "playbin", "uri=file://" + path,
                     "video-sink=fakesink sync=false", "audio-sink=fakesink sync=false"},
                    "", &out, 120000);
    if (rc != 0)
        return out.empty() ? "gst-launch exited with " + std::to_string(rc) : out;
    std::string info;
    tk_run({"/usr/bin/gst-discoverer-1.0", path}, "", &info, 60000);
    size_t at = info.find("Duration: ");
    int h = 0, m = 0;
    double sec = 0;
    if (at == std::string::npos || sscanf(info.c_str() + at, "Duration: %d:%d:%lf", &h, &m, &sec) != 3)
        return "no duration from gst-discoverer: " + info;
    *duration = h * 3600 + m * 60 + sec;
    return "";
}

int count_in(const std::vector<std::string> &v, const std::string &s)
{
    return (int)std::count(v.begin(), v.end(), s);
}

// The read interval limits ffprobe to one packet, and only the first output line is kept, without
// its newline.
std::string first_video_flags(const std::string &path)
{
    std::string out;
    tk_run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
            "-show_entries", "packet=flags", "-of", "csv=p=0", path},
           "", &out, 60000);
    size_t nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(0, nl);
}

double tone_hz(const std::string &path)
{
    std::string pcm;
    tk_run({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
            "16000", "-f", "s16le", "-"},
           "", &pcm, 120000);
    size_t n = pcm.size() / 2;
    // Less than a tenth of a second at 16 kHz is treated as no audio.
    if (n < 1600)
        return 0;
    const int16_t *s = (const int16_t *)pcm.data();
    size_t crossings = 0;
    // Counts sign changes, with zero taken as positive. A tone changes sign twice per period,
    // hence the division by 2 below: 2000 changes in 16000 samples give 1000 Hz.
    for (size_t i = 1; i < n; i++)
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    return crossings * 16000.0 / (double)n / 2;
}

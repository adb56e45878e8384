// Builders of hand-made MPEG transport streams for the demultiplexer and
// SRT source tests: packets, PAT and PMT sections, PES packets.
#ifndef CASTKEEP_TESTS_TSKIT_H
#define CASTKEEP_TESTS_TSKIT_H

#include <stdint.h>

#include <string>
#include <vector>

// One 188-byte packet. A payload shorter than 184 bytes is preceded by an
// adaptation field of stuffing; af_len >= 0 forces that field's length
// (the payload is then cut or padded with 0xFF to fill the packet).
std::string ts_packet(int pid, bool start, int cc, const std::string &payload, int af_len = -1,
                      bool discontinuity = false);
// A PSI section (section_length over body, and its CRC-32) behind a zero
// pointer field; ts_section_bare without the pointer field.
std::string ts_section(int table_id, const std::string &body);
std::string ts_section_bare(int table_id, const std::string &body);
// The CRC-32 of MPEG-2 sections over bytes.
uint32_t ts_crc(const std::string &bytes);
// PAT body entries: {program_number, pid}.
std::string ts_pat(const std::vector<std::pair<int, int>> &programs);
// PMT with program_info_length 0: {stream_type, pid}; the first stream's
// entry carries descriptors bytes of private descriptors.
std::string ts_pmt(const std::vector<std::pair<int, int>> &streams, int descriptors = 0);
// A PES packet; pts/dts < 0 leave them out; length0 writes
// PES_packet_length 0 (unbounded video).
std::string ts_pes(int stream_id, const std::string &payload, int64_t pts, int64_t dts = -1,
                   bool length0 = false);
// Splits a PES into packets on pid, continuity counter from *cc.
std::vector<std::string> ts_packets_of(int pid, const std::string &pes, int *cc);
// Lays sections (ts_section_bare) back to back into packets on pid, as a
// multiplexer does: a packet in which a section begins is a payload-unit
// start whose pointer field points to it; the last is filled with 0xFF.
// Continuity counter from *cc.
std::vector<std::string> ts_psi_packets(int pid, const std::vector<std::string> &sections, int *cc);
std::string ts_join(const std::vector<std::string> &packets);
// An ADTS frame of len bytes in all (7-byte header) at the sampling index.
std::string ts_adts_frame(int len, int rate_index, int channels);

#endif

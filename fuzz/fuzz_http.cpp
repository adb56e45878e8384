// HTTP answers as the client receives them: header and body parsing,
// chunked and multipart bodies, Digest and Basic challenges. The input is
// sent through a socket in pieces whose sizes come from its first bytes.
#include <string.h>

#include "fuzz/fuzzkit.h"
#include "http/http_cln.h"
#include "http/http_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fk_init_pools();
    FkReader in{data, size};
    uint16_t piece = in.u16() % 4096 + 1;
    std::string body = in.rest();

    // The message parser on its own, as the probe and the tunnel use it.
    HTTPMSG *msg = http_get_msg_buf((int)body.size() + 1);
    if (msg != NULL) {
        memcpy(msg->msg_buf, body.data(), body.size());
        msg->msg_buf[body.size()] = '\0';
        int hl = http_msg_parse_part1(msg->msg_buf, (int)body.size(), msg);
        if (hl > 0 && hl <= (int)body.size()) {
            http_msg_parse_part2(msg->msg_buf + hl, (int)body.size() - hl, msg);
            HTTP_AUTH_INFO info;
            memset(&info, 0, sizeof(info));
            strcpy(info.auth_name, "admin");
            strcpy(info.auth_pwd, "secret");
            if (http_get_digest_info(msg, &info)) {
                http_calc_auth_digest(&info, "GET");
            }
            http_has_basic_challenge(msg);
        }
        http_free_msg(msg);
    }

    // The client's receive step over a connection.
    FkPeer peer;
    HTTPREQ req;
    memset(&req, 0, sizeof(req));
    req.cfd = peer.fd[0];
    strcpy(req.host, "127.0.0.1");
    size_t at = 0;
    for (int steps = 0; steps < 10000; steps++) {
        if (at < body.size()) {
            peer.send(body.substr(at, piece));
            at += piece;
        } else {
            peer.hang_up();
        }
        if (!http_cln_rx(&req) || req.rx_msg != NULL) {
            break;
        }
    }
    req.cfd = 0; // the pair closes its own sockets
    http_cln_free_req(&req);
    return 0;
}

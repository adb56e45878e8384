// The events of the sources, as one named set: every source client reports
// its connection's life through these values (the log shows the number and
// the name), and the core reads what an event means without asking which
// source sent it.
#ifndef CASTKEEP_CORE_SOURCE_H
#define CASTKEEP_CORE_SOURCE_H

// The values are those of the source clients' own event numbers.
typedef enum {
    SRC_EV_RTSP_STOPPED = 0,
    SRC_EV_RTSP_CONNECTING = 1,
    SRC_EV_RTSP_CONNFAIL = 2,
    SRC_EV_RTSP_PLAYING = 3,
    SRC_EV_RTSP_RESUME = 5,
    SRC_EV_RTSP_AUTHFAILED = 6,
    SRC_EV_RTSP_NODATA = 7,
    SRC_EV_MJPEG_STOPPED = 20,
    SRC_EV_MJPEG_CONNECTING = 21,
    SRC_EV_MJPEG_CONNFAIL = 22,
    SRC_EV_MJPEG_CONNECTED = 23,
    SRC_EV_MJPEG_RESUME = 25,
    SRC_EV_MJPEG_AUTHFAILED = 26,
    SRC_EV_MJPEG_NODATA = 27,
    SRC_EV_RTMP_STOPPED = 40,
    SRC_EV_RTMP_CONNECTING = 41,
    SRC_EV_RTMP_CONNFAIL = 42,
    SRC_EV_RTMP_NODATA = 46,
    SRC_EV_RTMP_VIDEOREADY = 47,
    SRC_EV_RTMP_AUDIOREADY = 48,
    SRC_EV_SRT_STOPPED = 60,
    SRC_EV_SRT_CONNECTING = 61,
    SRC_EV_SRT_CONNFAIL = 62,
    SRC_EV_SRT_RESUME = 64,
    SRC_EV_SRT_NODATA = 66,
    SRC_EV_SRT_VIDEOREADY = 67,
    SRC_EV_SRT_AUDIOREADY = 68,
} SRC_EVENT;

// What an event means, whatever the source.
typedef enum {
    SRC_WHAT_OTHER = 0,
    SRC_WHAT_STOPPED,    // the connection ended
    SRC_WHAT_CONNECTING, // a connection is being made
    SRC_WHAT_CONNFAIL,   // it could not be made, or broke
    SRC_WHAT_READY,      // the media are known: the file may declare them
    SRC_WHAT_RESUME,     // media come again after a pause
    SRC_WHAT_AUTHFAILED, // the credentials were refused
    SRC_WHAT_NODATA,     // no media came for the source's silence limit
} SRC_WHAT;

// "rtsp playing", "srt no data" ...; "unknown" for a value not listed.
const char *src_event_name(int event);
SRC_WHAT src_event_what(int event);

#endif

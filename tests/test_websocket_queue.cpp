// The output queue on plain buffers: the order of frames, events and states,
// a state replacing the one not yet taken, events dropped and counted when
// the ring is full, and the count carried by the next state message.
#include "websocket_frame.h"
#include "websocket_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string event(int i) { return "{\"e\":" + std::to_string(i) + "}"; }

// Takes everything that fits in `room` bytes at a time; the messages taken.
std::vector<std::string> take_all(ws_outq *q, int room = WS_TEXT_HEADER_MAX + WS_SEND_MAX) {
    std::vector<std::string> out;
    std::vector<unsigned char> buf((size_t)room);
    for (int guard = 0; guard < 4 * WS_OUT_SLOTS; ++guard) {
        const int used = ws_outq_take(q, buf.data(), room);
        if (used == 0) break;
        // A final unmasked text frame in the shortest header form.
        const unsigned char *p = buf.data();
        EXPECT_EQ(p[0], WS_FIN_BIT | WS_OP_TEXT);
        size_t header = 2, length = p[1];
        if (p[1] == WS_LEN_FORM_16) {
            header = 4;
            length = (size_t)p[2] << 8 | p[3];
            EXPECT_GT(length, (size_t)WS_LEN7_MAX);
        } else if (p[1] == WS_LEN_FORM_64) {
            header = 10;
            length = 0;
            for (int i = 2; i < 10; ++i) length = length << 8 | p[i];
            EXPECT_GT(length, (size_t)WS_LEN16_MAX);
        }
        EXPECT_EQ(header + length, (size_t)used) << "one whole frame";
        out.emplace_back((const char *)p + header, length);
    }
    EXPECT_FALSE(ws_outq_pending(q));
    return out;
}

// One step of a case: 'S' sets the state, 'P' posts it, 'E' pushes the
// event {"e":N} (N in `n`), 'N' pushes `n` events counting up from the last
// one, 'F' pushes a frame of the text, 'T' takes all and expects `taken`.
struct Step {
    // For 'F', `n` is a repeat count and 0 still pushes one frame.
    char op;
    std::string text;
    int n;
    std::vector<std::string> taken;
};

// The steps of a case share one queue, so each 'T' sees only what was queued since the previous
// one.
struct Case {
    const char *name;
    std::vector<Step> steps;
};

// The end is exclusive: events(2, 5) gives events 2, 3 and 4.
std::vector<std::string> events(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(event(i));
    return v;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With S = WS_OUT_SLOTS, the full ring case pushes events 0 to S+1. Event S pushes out event 0 and
// queues the state behind itself; event S+1 pushes out event 1 and lands behind the state. What
// comes out is events 2 to S, the state with a count of 2, then event S+1. That is S events plus
// the state, so a waiting state takes no slot from the events.
TEST(OutputQueue, Cases) {
    const std::string s1 = "{\"s\":1}", s2 = "{\"s\":2}", s3 = "{\"s\":3}";
    const Case cases[] = {
        {"frames before the first state go first; events follow it",
         {{'F', "f1", 0, {}}, {'S', s1, 0, {}}, {'E', "", 0, {}}, {'T', "", 0, {"f1", s1, event(0)}}}},
        {"the first state keeps its place ahead of events while it waits, with its latest text",
         {{'S', s1, 0, {}}, {'E', "", 0, {}}, {'P', s2, 0, {}}, {'E', "", 1, {}},
          {'T', "", 0, {s2, event(0), event(1)}}}},
        {"a later state replaces the one not yet taken and goes behind what was queued",
         {{'S', s1, 0, {}}, {'T', "", 0, {s1}}, {'E', "", 0, {}}, {'P', s2, 0, {}}, {'E', "", 1, {}},
          {'P', s3, 0, {}}, {'T', "", 0, {event(0), event(1), s3}}}},
        {"the same state again queues nothing",
         {{'S', s1, 0, {}}, {'T', "", 0, {s1}}, {'P', s1, 0, {}}, {'T', "", 0, {}}}},
        {"setting the state queues it even when unchanged",
         {{'S', s1, 0, {}}, {'T', "", 0, {s1}}, {'S', s1, 0, {}}, {'T', "", 0, {s1}}}},
        {"a full ring drops the oldest event and the state carries the count",
         {{'S', s1, 0, {}},
          {'T', "", 0, {s1}},
          {'N', "", WS_OUT_SLOTS + 2, {}},
          {'T', "", 0,
           cat(cat(events(2, WS_OUT_SLOTS + 1), {"{\"s\":1,\"dropped\":2}"}), events(WS_OUT_SLOTS + 1, WS_OUT_SLOTS + 2))}}},
        {"an event dropped from ahead of the waiting first state moves the state up",
         {{'E', "", 0, {}},
          {'E', "", 1, {}},
          {'S', s1, 0, {}},
          {'N', "", WS_OUT_SLOTS - 1, {}},
          {'T', "", 0, cat({event(1), "{\"s\":1,\"dropped\":1}"}, events(2, WS_OUT_SLOTS + 1))}}},
        {"frames are never dropped: the event gives way itself",
         {{'S', s1, 0, {}},
          {'T', "", 0, {s1}},
          {'F', "f", WS_OUT_SLOTS, {}},
          {'E', "", 0, {}},
          {'T', "", 0, cat(std::vector<std::string>(WS_OUT_SLOTS, "f"), {"{\"s\":1,\"dropped\":1}"})}}},
        {"the count starts again after the state that carried it",
         {{'S', s1, 0, {}},
          {'N', "", WS_OUT_SLOTS + 1, {}},
          {'T', "", 0, cat({"{\"s\":1,\"dropped\":1}"}, events(1, WS_OUT_SLOTS + 1))},
          {'P', s2, 0, {}},
          {'T', "", 0, {s2}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ws_outq> q(new ws_outq);
        ws_outq_reset(q.get());
        // Number of the next event an 'N' step pushes. It carries over between steps, and 'E'
        // moves it to one past its own event, so numbering continues without gaps.
        int next_event = 0;
        for (const Step &s : c.steps) {
            switch (s.op) {
            case 'S':
                // Setting queues the state even if its text is unchanged, while posting the text
                // already held queues nothing.
                ws_outq_set_state(q.get(), s.text.data(), (int)s.text.size());
                break;
            case 'P':
                ws_outq_post_state(q.get(), s.text.data(), (int)s.text.size());
                break;
            case 'E': {
                const std::string e = event(s.n);
                // Pushing an event returns 0 even when an older event, or this one, is dropped for
                // lack of room. The loss shows only in the count of the next state message.
                EXPECT_EQ(ws_outq_push(q.get(), ws_out_kind::event, e.data(), (int)e.size()), 0);
                next_event = s.n + 1;
                break;
            }
            case 'N':
                for (int i = 0; i < s.n; ++i, ++next_event) {
                    const std::string e = event(next_event);
                    EXPECT_EQ(ws_outq_push(q.get(), ws_out_kind::event, e.data(), (int)e.size()), 0);
                }
                break;
            case 'F':
                for (int i = 0; i < (s.n > 0 ? s.n : 1); ++i)
                    EXPECT_EQ(ws_outq_push(q.get(), ws_out_kind::frame, s.text.data(), (int)s.text.size()), 0);
                break;
            case 'T':
                // An empty `taken` is a check too: it requires that nothing was queued.
                EXPECT_EQ(take_all(q.get()), s.taken);
                break;
            }
        }
    }
}

TEST(OutputQueue, RefusalsAndRoom) {
    std::unique_ptr<ws_outq> q(new ws_outq);
    ws_outq_reset(q.get());
    const std::string large(WS_SEND_MAX, 'L');
    EXPECT_EQ(ws_outq_push(q.get(), ws_out_kind::large, large.data(), (int)large.size()), 0);
    EXPECT_EQ(ws_outq_push(q.get(), ws_out_kind::large, large.data(), (int)large.size()), -1) << "one large frame at a time";
    // Taken whole or not at all: the 10-byte header and every byte.
    std::vector<unsigned char> buf(WS_TEXT_HEADER_MAX + WS_SEND_MAX);
    EXPECT_EQ(ws_outq_take(q.get(), buf.data(), (int)buf.size() - 1), 0);
    EXPECT_EQ(ws_outq_take(q.get(), buf.data(), (int)buf.size()), (int)buf.size());
    EXPECT_EQ(ws_outq_push(q.get(), ws_out_kind::large, large.data(), (int)large.size()), 0) << "free again";
    EXPECT_EQ(take_all(q.get()), std::vector<std::string>{large});
    // A ring full of frames refuses another frame.
    for (int i = 0; i < WS_OUT_SLOTS; ++i) ASSERT_EQ(ws_outq_push(q.get(), ws_out_kind::frame, "f", 1), 0);
    EXPECT_EQ(ws_outq_push(q.get(), ws_out_kind::frame, "f", 1), -1);
    EXPECT_EQ(take_all(q.get()).size(), (size_t)WS_OUT_SLOTS);
    // A state needs room for the longest count it could carry.
    ws_outq_set_state(q.get(), "{}", 2);
    EXPECT_EQ(ws_outq_take(q.get(), buf.data(), WS_TEXT_HEADER_MAX + 2 + WS_STATE_EXTRA_MAX - 1), 0);
    EXPECT_EQ(take_all(q.get(), WS_TEXT_HEADER_MAX + 2 + WS_STATE_EXTRA_MAX), std::vector<std::string>{"{}"});
}

TEST(StateMessage, TheCountGoesBeforeTheClosingBrace) {
    const struct {
        const char *state;
        unsigned dropped;
        const char *message;
    } rows[] = {
        {"{}", 0, "{}"},
        {"{}", 1, "{\"dropped\":1}"}, // an empty object takes no comma
        {"{ \n}", 2, "{ \n\"dropped\":2}"},
        {"{\"a\":{}}", 3, "{\"a\":{},\"dropped\":3}"}, // an object inside is no empty one
        {"{\"type\":\"state\"}", 4294967295u, "{\"type\":\"state\",\"dropped\":4294967295}"},
    };
    for (const auto &r : rows) {
        char out[WS_POST_MAX + WS_STATE_EXTRA_MAX];
        const int n = ws_outq_state_message(out, r.state, (int)strlen(r.state), r.dropped);
        EXPECT_EQ(std::string(out, (size_t)n), r.message);
    }
}

} // namespace

// The connections' records (voice_records.h): marks made as messages act,
// and their undoing.
#include "voice_records.h"

#include "audio_filter.h"

#include <cstring>

// Keeps, per connection, bit sets of the clients it raised, filtered or whispered to, so that
// these effects can be reversed later. A message claims a record by owner, binds it to the
// session's handler and table, then marks clients as it acts. Undoing reads those marks and makes
// the opposite calls, so it has to run before clearing, which wipes them. Whisper bits are plain
// words under sessionLock, while the other sets are atomic.
ConnRecord records[CONN_RECORDS];

int voice_record_of(unsigned conn, bool take) {
    // Widened before adding, so connection 0 gives 1 and the largest unsigned number does not wrap
    // to 0, the mark of a free record.
    const uint64_t owner = uint64_t{conn} + 1;
    for (int i = 0; i < CONN_RECORDS; ++i)
        if (records[i].owner.load() == owner) return i;
    if (!take) return -1;
    for (int i = 0; i < CONN_RECORDS; ++i) {
        // Reset on each pass, because a failed exchange writes the owner it found into it.
        uint64_t expected = 0;
        if (records[i].owner.compare_exchange_strong(expected, owner)) return i;
    }
    return -1;
}

void voice_record_mark(int record, bool raised, anyID client, bool on) {
    if (record < 0) return;
    ConnRecord &r = records[record];
    voice_set_bit(raised ? r.raised : r.filtered, client, on);
    // Switching a mark off leaves this set: it means that bits may exist, and lets an undo skip
    // the walk when none were ever made.
    if (on) r.marked.store(true, std::memory_order_relaxed);
}

void voice_record_whisper(int record, anyID id) {
    if (record < 0 || id == 0) return;
    ConnRecord &r = records[record];
    // The upper bits pick the word and the low six the bit: id 70 goes to word 1, bit 6.
    r.whispered[id >> 6] |= uint64_t{1} << (id & 63u);
    r.whisperedAny = true;
}

// The client of bit `b` of word `word` of a client set.
static anyID voice_bit_client(int word, unsigned b) { return static_cast<anyID>(word * 64 + static_cast<int>(b)); }

void voice_record_session(const VoiceSessionMessage &m) {
    if (m.record < 0) return;
    ConnRecord &r = records[m.record];
    const uint64 was = r.handler.load();
    if (was != m.session.handler) {
        if (was != 0) {
            if (r.hello.load()) {
                const TS3Functions *funcs = r.funcs.load();
                for (int i = 0; funcs != nullptr && i < CLIENT_BIT_WORDS; ++i) {
                    const uint64_t raised = r.raised[i].exchange(0, std::memory_order_relaxed);
                    for (unsigned b = 0; b < 64 && (raised >> b) != 0; ++b)
                        if (((raised >> b) & 1u) && voice_bit_client(i, b) != 0)
                            funcs->setClientVolumeModifier(was, voice_bit_client(i, b), MIN_VOLUME_DB);
                }
            }
            voice_clear_bits(r.raised);
        }
        // Stored only after the loop, whose calls go to the old handler. Filter marks stay, as
        // they belong to no handler.
        r.handler.store(m.session.handler);
    }
    r.funcs.store(m.session.funcs);
}

bool voice_records_end_whisper(anyID client, uint64 handler, const TS3Functions *funcs, bool floor) {
    bool hello_whispered = false;
    for (int k = 0; k < CONN_RECORDS; ++k) {
        ConnRecord &r = records[k];
        if (!r.whisperedAny || ((r.whispered[client >> 6] >> (client & 63u)) & 1u) == 0) continue;
        // A record not yet bound to a connection adopts the ending one; one bound to another
        // handler gets no raised mark.
        if (!floor && r.handler.load() == 0) {
            r.handler.store(handler);
            r.funcs.store(funcs);
        }
        if (!floor && r.handler.load() == handler) voice_record_mark(k, true, client, true);
        if (r.hello.load()) hello_whispered = true;
    }
    return hello_whispered;
}

void voice_record_undo(int index, bool with_volumes) {
    ConnRecord &r = records[index];
    if (!r.marked.load()) return;
    const uint64 handler = r.handler.load();
    const TS3Functions *funcs = r.funcs.load();
    const bool volumes = with_volumes && handler != 0 && funcs != nullptr;
    for (int i = 0; i < CLIENT_BIT_WORDS; ++i) {
        // Taking the word with an exchange lets only one thread undo each mark. Without volumes
        // the raised bits stay in place.
        const uint64_t raised = volumes ? r.raised[i].exchange(0, std::memory_order_relaxed) : 0;
        const uint64_t filtered = r.filtered[i].exchange(0, std::memory_order_relaxed);
        for (unsigned b = 0; b < 64 && ((raised | filtered) >> b) != 0; ++b) {
            const anyID client = voice_bit_client(i, b);
            if (client == 0) continue;
            if ((raised >> b) & 1u) funcs->setClientVolumeModifier(handler, client, MIN_VOLUME_DB);
            if ((filtered >> b) & 1u) audio_filter_set_muffle(client, MUFFLE_NONE);
        }
    }
}

void voice_record_clear(int index, bool release) {
    ConnRecord &r = records[index];
    {
        plat_scoped_lock lock(&sessionLock);
        if (r.whisperedAny) memset(r.whispered, 0, sizeof r.whispered);
        r.whisperedAny = false;
    }
    if (r.marked.exchange(false)) {
        voice_clear_bits(r.raised);
        voice_clear_bits(r.filtered);
    }
    r.handler.store(0);
    r.funcs.store(nullptr);
    if (!release) return;
    r.hello.store(false);
    r.stopped.store(false);
    // Freed last: once owner is 0 another connection can claim the record, and later stores would
    // wipe its state.
    r.owner.store(0);
}

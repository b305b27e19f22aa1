-- QEM Voice example, client side: what follows from the server's records
-- alone, worked out again only when a record changed: who may be heard
-- nearby and how far they carry, who we hear on the radio and the phone,
-- the members of our talk channel, our call, the calls on speaker.

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local silenced, contains, rangeOf = Qem.silenced, Qem.contains, Qem.rangeOf

Qem.heard = { radio = {}, phone = {}, me = {}, onSpeaker = {}, speakerCalls = {}, audible = {} }

-- Who may be heard nearby, and how far they carry: everyone with a voice
-- ID who is not silenced.
local function audibleFrom(everyone, myId)
    local audible = {}
    for serverId, p in pairs(everyone) do
        if serverId ~= myId and p.voice ~= 0 and not silenced(p) then
            audible[serverId] = { voice = p.voice, range = rangeOf(p), bucket = p.bucket or 0 }
        end
    end
    return audible
end

-- Partners are heard wherever they are: everyone who transmits on a channel
-- we listen to, and the other end of our call; and who is on our talk channel.
local function partnersOf(everyone, myId, mine)
    local radio, phone, members = {}, {}, {}
    for serverId, p in pairs(everyone) do
        if serverId ~= myId and p.voice ~= 0 and not silenced(p) then
            if (p.tx or 0) ~= 0 and contains(mine.channels, p.tx) then radio[#radio + 1] = p.voice end
            if (mine.call or 0) == serverId and p.call == myId then phone[#phone + 1] = p.voice end
        end
        if (mine.radio or 0) ~= 0 and contains(p.channels, mine.radio) then
            members[#members + 1] = { serverId = serverId, name = p.name, talking = (p.tx or 0) == mine.radio }
        end
    end
    table.sort(radio)
    table.sort(phone)
    table.sort(members, function(a, b) return a.serverId < b.serverId end)
    return radio, phone, members
end

-- Speaker mode: a player near us whose call is on speaker lets us hear the
-- other end from their phone (where they are: client/tick.lua), unless we
-- hear that end on the radio or the phone already.
local function speakerCallsOf(everyone, myId, radio, phone)
    local onSpeaker, speakerCalls = {}, {}
    for serverId, p in pairs(everyone) do
        local other = everyone[p.call or 0]
        if p.speaker and other and other.call == serverId and other.id ~= myId and serverId ~= myId
            and other.voice ~= 0 and not silenced(other) and not contains(phone, other.voice)
            and not contains(radio, other.voice) then
            onSpeaker[serverId] = true
            speakerCalls[#speakerCalls + 1] = { holder = serverId, voice = other.voice }
        end
    end
    table.sort(speakerCalls, function(a, b) return a.holder < b.holder end)
    return onSpeaker, speakerCalls
end

-- Our call: ringing for us, our own call ringing, in a call, or none.
local function callOf(everyone, myId, mine)
    if (mine.call or 0) ~= 0 then return { state = 'connected', with = mine.call, speaker = mine.speaker == true } end
    if (mine.ringing or 0) ~= 0 then return { state = 'calling', with = mine.ringing } end
    local call = { state = 'none' }
    for serverId, p in pairs(everyone) do
        if p.ringing == myId then call = { state = 'ringing', with = serverId } end
    end
    return call
end

-- What the page shows of us.
local function meOf(mine, members, call)
    return {
        range = mine.megaphone and 'megaphone' or (mine.mode or 'normal'), metres = rangeOf(mine),
        muted = mine.muted == true, down = mine.down == true,
        transmitting = (mine.tx or 0) ~= 0,
        channels = mine.channels or {}, talkChannel = mine.radio or 0, members = members,
        call = call, clicks = CONFIG.radio.clicks,
    }
end

---Works out Qem.heard from the records.
---@param myId integer our server ID
---@param mine table our record
function Qem.workOutPartners(myId, mine)
    local everyone = Qem.everyone
    local radio, phone, members = partnersOf(everyone, myId, mine)
    local onSpeaker, speakerCalls = speakerCallsOf(everyone, myId, radio, phone)
    Qem.heard = { radio = radio, phone = phone, me = meOf(mine, members, callOf(everyone, myId, mine)),
        onSpeaker = onSpeaker, speakerCalls = speakerCalls, audible = audibleFrom(everyone, myId) }
end

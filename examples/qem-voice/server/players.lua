-- QEM Voice example, server side: a player's own voice ID, speaking range,
-- radio volume, megaphone and state (dead or unconscious), and a player who
-- joins or leaves.

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local COMMANDS = CONFIG.commands
local EVENTS = QEM_EVENTS
local players = Qem.players

-- A player's client script has started: tell it who is who.
RegisterNetEvent(EVENTS.join, function()
    local id = source
    local fresh = players[id] == nil
    local p = Qem.record(id)
    local volume = tonumber(Qem.kept('radioVolume', p.identifier))
    if volume then TriggerClientEvent(EVENTS.keptRadioVolume, id, volume) end
    Qem.sendAll(id)
    if fresh then Qem.changed(id) end
end)

-- The voice ID `voice` is free again: a player who claimed it while it was
-- held gets it now.
local function released(voice)
    if voice == 0 then return end
    for other, q in pairs(players) do
        if q.claim == voice then
            q.claim = 0
            q.voice = voice
            Qem.changed(other)
            return
        end
    end
end

-- The player who holds voice ID `v` besides `id`, or nil.
local function holderOf(v, id)
    for other, q in pairs(players) do
        if other ~= id and q.voice == v then return other end
    end
    return nil
end

-- A claim of a voice ID another player holds: refused, both are told and
-- the server logs it.
local function refuseClaim(id, p, v, holder)
    p.claim = v
    print(('qem-voice: %s (%d) claims voice ID %d, which %s (%d) holds: refused')
        :format(Qem.nameOf(id), id, v, Qem.nameOf(holder), holder))
    Qem.tell(id, ('Your voice ID %d is held by %s: you are not heard until it is free. '
        .. 'Is your voice client on the right server?'):format(v, Qem.nameOf(holder)))
    Qem.tell(holder, ('%s claims your voice ID %d.'):format(Qem.nameOf(id), v))
end

-- The player's own voice client ID (0: no voice session). One voice ID
-- belongs to one player: a claim of an ID another player holds is refused;
-- the claim is granted once the holder gives the ID up.
RegisterNetEvent(EVENTS.voiceId, function(voiceId)
    local id = source
    local v = Qem.wholeNumber(voiceId, 0, 65535)
    if v == nil then return end
    local p = Qem.record(id)
    if p.voice == v then
        p.claim = 0
        return
    end
    local holder = v ~= 0 and holderOf(v, id)
    if holder then return refuseClaim(id, p, v, holder) end
    local before = p.voice
    p.voice = v
    p.claim = 0
    Qem.changed(id)
    released(before)
end)

---Sets a player's speaking range and keeps it for their next visit.
---@param id integer
---@param mode string whisper, normal or shout
---@return boolean
function Qem.setMode(id, mode)
    local p = Qem.record(id)
    if p.mode == mode then return true end
    p.mode = mode
    Qem.keep('mode', p.identifier, mode ~= 'normal' and mode or nil)
    Qem.changed(id)
    TriggerEvent(EVENTS.rangeChanged, id, mode)
    return true
end

RegisterNetEvent(EVENTS.mode, function(mode)
    local id = source
    if not Qem.MODES[mode] or not (COMMANDS.voice or COMMANDS.range) then return end
    local p = Qem.record(id)
    if p.mode == mode or not Qem.allowed(id) then return end
    Qem.setMode(id, mode)
end)

-- The player's radio volume (per cent), kept for their next visit.
RegisterNetEvent(EVENTS.radioVolume, function(percent)
    local id = source
    local v = tonumber(percent)
    if not v or v ~= v or v < 1 or v > 100 or not Qem.allowed(id) then return end
    local p = Qem.record(id)
    Qem.keep('radioVolume', p.identifier, v ~= CONFIG.radio.volume and v or nil)
end)

-- Whether a rule's aces or jobs let the player in.
local function byAceOrJob(id, rule)
    for ace in pairs(rule.aces) do
        if IsPlayerAceAllowed(id, ace) then return true end
    end
    local p = players[id]
    return p ~= nil and p.job ~= nil and rule.jobs[p.job] == true
end

---Whether a rule's aces or jobs let the player in (the radio's channel
---rules and the megaphone's).
---@param id integer
---@param rule { aces: table<string, true>, jobs: table<string, true> }
---@return boolean
Qem.byAceOrJob = byAceOrJob

-- Whether the player sits in a vehicle of one of the models named.
local function inVehicleOf(id, models)
    if not next(models) then return false end
    local vehicle = GetVehiclePedIsIn(GetPlayerPed(id), false)
    if not vehicle or vehicle == 0 then return false end
    local model = GetEntityModel(vehicle)
    for name in pairs(models) do
        if GetHashKey(name) == model then return true end
    end
    return false
end

---Whether the player may use the megaphone: everyone when the settings
---restrict it to nobody, else a player with one of its aces or jobs, or in
---a vehicle of one of its models (asked of the server's own entities).
---@param id integer
---@return boolean
function Qem.mayMegaphone(id)
    local rule = CONFIG.megaphone
    return rule.open or byAceOrJob(id, rule) or inVehicleOf(id, rule.vehicles)
end

---@param id integer
---@param on boolean
---@return boolean
function Qem.setMegaphone(id, on)
    local p = Qem.record(id)
    if p.megaphone == on then return true end
    p.megaphone = on
    Qem.changed(id)
    return true
end

-- The megaphone (or a vehicle's loudspeaker): a larger range while held.
-- Without its command or key in the settings only the export turns it on.
RegisterNetEvent(EVENTS.megaphone, function(on)
    local id = source
    local p = Qem.record(id)
    on = on == true
    if p.megaphone == on or (on and not Qem.allowed(id)) then return end
    if on and not (COMMANDS.megaphone and CONFIG.keys.megaphone and Qem.mayMegaphone(id)) then return end
    p.byExport = false
    Qem.setMegaphone(id, on)
end)

---The player's client reports its own ped dead (or alive again); another
---resource may say unconscious through setIncapacitated.
---@param id integer
---@param on boolean
function Qem.setDown(id, on)
    local p = Qem.record(id)
    if p.down == on then return end
    p.down = on
    if on then p.tx = 0 end
    Qem.changed(id)
end

RegisterNetEvent(EVENTS.down, function(on)
    Qem.setDown(source, on == true)
end)

---Once a second: the megaphone ends when its holder may no longer use it
---(left the vehicle); routing buckets (dimensions) set by other resources
---are followed.
---@param id integer
---@param p table
function Qem.followPlayer(id, p)
    if p.megaphone and not p.byExport and not Qem.mayMegaphone(id) then Qem.setMegaphone(id, false) end
    local bucket = GetPlayerRoutingBucket(id) or 0
    if bucket ~= p.bucket then
        p.bucket = bucket
        Qem.changed(id)
    end
end

-- A player who leaves: their call ends, whoever they rang is told, their
-- voice ID is free for a player who claimed it.
AddEventHandler('playerDropped', function()
    local id = source
    if not players[id] then return end
    Qem.leaveCalls(id)
    local voice = players[id].voice
    Qem.forget(id)
    released(voice)
end)

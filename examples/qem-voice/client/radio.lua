-- QEM Voice example, client side: the radio's channels, push to talk and
-- volume.

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local COMMANDS, KEYS = CONFIG.commands, CONFIG.keys
local EVENTS = QEM_EVENTS
local command, keyMapping = Qem.command, Qem.keyMapping

Qem.radioVolume = CONFIG.radio.volume -- per cent
local pushed = false     -- the push-to-talk key is held

command(COMMANDS.radio, function(_, args)
    local channels = {}
    for _, a in ipairs(args) do channels[#channels + 1] = tonumber(a) or -1 end
    if #channels == 0 then channels = { 0 } end
    TriggerServerEvent(EVENTS.radio, channels)
end)

command(COMMANDS.radioTalk, function(_, args)
    TriggerServerEvent(EVENTS.radioTalk, tonumber(args[1]) or -1)
end)

-- Push to talk on the radio: heard on the channel only while the key is held.
local pushToTalk = COMMANDS.radioTalk and KEYS.radioTalk and COMMANDS.radioTalk
command(pushToTalk and '+' .. pushToTalk, function()
    if pushed then return end
    pushed = true
    TriggerServerEvent(EVENTS.transmit, true)
end)
command(pushToTalk and '-' .. pushToTalk, function()
    if not pushed then return end
    pushed = false
    TriggerServerEvent(EVENTS.transmit, false)
end)
keyMapping(pushToTalk and '+' .. pushToTalk, 'Radio: push to talk', KEYS.radioTalk)

---Whether a radio volume is one: 1 to 100 (per cent).
---@param v any
---@return boolean
function Qem.isRadioVolume(v) return v ~= nil and v >= 1 and v <= 100 end

---The radio's volume, kept by the server for the player's next visit.
---@param v number per cent, 1 to 100
function Qem.setRadioVolume(v)
    Qem.radioVolume = v
    TriggerServerEvent(EVENTS.radioVolume, v)
end

-- The volume the server kept from the player's last visit.
RegisterNetEvent(EVENTS.keptRadioVolume, function(v)
    v = tonumber(v)
    if Qem.isRadioVolume(v) then Qem.radioVolume = v end
end)

command(COMMANDS.radioVolume, function(_, args)
    local v = tonumber(args[1])
    if not Qem.isRadioVolume(v) then
        Qem.notice(('/%s and 1 to 100 (per cent)'):format(COMMANDS.radioVolume))
        return
    end
    Qem.setRadioVolume(v)
end)

---Per cent to dB, as an amplitude: 100 % is 0 dB, 50 % about -6 dB.
---@param percent number
---@return number
function Qem.volumeDb(percent)
    return math.max(-40.0, 20 * math.log(percent / 100, 10))
end

-- QEM Voice example, server side: an admin's mute, and the admin commands
-- (restricted: `add_ace group.admin command.voicemute allow`).

if not QEM_CONFIG then return end
local COMMANDS = QEM_CONFIG.commands
local EVENTS = QEM_EVENTS
local players = Qem.players
local tell, nameOf, wholeNumber = Qem.tell, Qem.nameOf, Qem.wholeNumber

---Mutes (or unmutes) a player for everyone, kept by their identifier over
---reconnects and restarts until it is lifted.
---@param id integer
---@param on boolean
---@param by string who did it, for the log
---@return boolean false: no such player
function Qem.setMuted(id, on, by)
    local p = players[id]
    if not p then return false end
    Qem.keep('mute', p.identifier, on and '1' or nil)
    if p.muted == on then return true end
    p.muted = on
    if on then p.tx = 0 end
    Qem.changed(id)
    print(('qem-voice: %s (%d) %s by %s'):format(nameOf(id), id, on and 'muted' or 'unmuted', by))
    tell(id, on and 'An admin muted you: nobody hears you.' or 'An admin unmuted you.')
    TriggerEvent(EVENTS.muteChanged, id, on)
    return true
end

---Lifts a mute by identifier (license:...), also of a player who is not
---here. Returns whether a mute was lifted.
---@param identifier any
---@param by string
---@return boolean
function Qem.unmuteIdentifier(identifier, by)
    if type(identifier) ~= 'string' or not identifier:match('^%w+:[%w_%-%.]+$') then return false end
    for id, p in pairs(players) do
        if p.identifier == identifier then return Qem.setMuted(id, false, by) end
    end
    local was = Qem.kept('mute', identifier) == '1'
    Qem.keep('mute', identifier, nil)
    if was then print(('qem-voice: %s unmuted by %s'):format(identifier, by)) end
    return was
end

local function reply(id, text)
    if id == 0 then print(text) else tell(id, text) end
end

local function adminName(id) return id == 0 and 'the console' or nameOf(id) end

local function mute(src, args)
    local target = wholeNumber(args[1], 1, Qem.MAX_SERVER_ID)
    if not target or not Qem.setMuted(target, true, adminName(src)) then
        reply(src, ('/%s and a player\'s server ID'):format(COMMANDS.mute))
        return
    end
    reply(src, ('%s is muted for everyone.'):format(nameOf(target)))
end

local function unmute(src, args)
    local target = wholeNumber(args[1], 1, Qem.MAX_SERVER_ID)
    if not target and Qem.unmuteIdentifier(args[1], adminName(src)) then
        reply(src, ('%s is heard again.'):format(args[1]))
        return
    end
    if not target or not Qem.setMuted(target, false, adminName(src)) then
        reply(src, ('/%s and a player\'s server ID or identifier (license:...)'):format(COMMANDS.unmute))
        return
    end
    reply(src, ('%s is heard again.'):format(nameOf(target)))
end

-- What /voicelist says of a player's state; a refused voice ID claim is
-- shown as a conflict.
local function stateOf(p)
    local state = {}
    if p.voice == 0 then state[#state + 1] = 'no voice ID' end
    if p.muted then state[#state + 1] = 'muted' end
    if p.down then state[#state + 1] = 'down' end
    if p.tx ~= 0 then state[#state + 1] = 'transmitting' end
    if p.claim ~= 0 then
        local holder
        for other, q in pairs(players) do if q.voice == p.claim then holder = other end end
        state[#state + 1] = ('CONFLICT: claims voice ID %d held by %s (%s)'):format(p.claim, nameOf(holder), tostring(holder))
    end
    return state
end

-- Who is on voice: server ID, name, voice ID, range, radio, call and state.
local function list(src)
    local ids = {}
    for id in pairs(players) do ids[#ids + 1] = id end
    table.sort(ids)
    reply(src, ('%d players on voice:'):format(#ids))
    for _, id in ipairs(ids) do
        local p = players[id]
        local state = stateOf(p)
        reply(src, ('%d %s: voice %d, %s, radio %s, call %s%s'):format(id, nameOf(id), p.voice, p.mode,
            #p.channels > 0 and table.concat(p.channels, '/') .. ' talking on ' .. p.radio or 'off',
            p.call ~= 0 and tostring(p.call) or (p.ringing ~= 0 and 'ringing ' .. p.ringing or '-'),
            #state > 0 and ', ' .. table.concat(state, ', ') or ''))
    end
end

if COMMANDS.mute then RegisterCommand(COMMANDS.mute, mute, true) end
if COMMANDS.unmute then RegisterCommand(COMMANDS.unmute, unmute, true) end
if COMMANDS.list then RegisterCommand(COMMANDS.list, list, true) end

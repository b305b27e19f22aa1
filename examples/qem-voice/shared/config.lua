-- QEM Voice example, the settings (server and client): config.json of this
-- resource, then convars of the server's configuration on top, each one
-- checked at start. A bad value stops the resource with a message that
-- names the setting.
--
--   setr qem_voice_ranges_shout 40       -- read by the clients too: setr
--   set qem_voice_limits_burst 8         -- read by the server alone: set will do
--
-- Convars are named qem_voice_ and the setting's path with _ (ranges.shout:
-- qem_voice_ranges_shout); the restricted radio channels and the megaphone's
-- restriction are set in the file only. This file runs on the server and on
-- every client, and a client sees only replicated convars (setr): a client
-- setting made with set is seen by the server alone, which logs it (see
-- CLIENT_READ below). A command or key set to false is turned off.

local function fail(path, text, value)
    error(('qem-voice: setting %s %s (got %s)'):format(path, text, tostring(value)), 0)
end

-- The shape of every setting: kind, and for numbers the lowest and highest value.
local RULES = {
    ['ranges.whisper'] = { 'number', 0.5, 1000 },
    ['ranges.normal'] = { 'number', 0.5, 1000 },
    ['ranges.shout'] = { 'number', 0.5, 1000 },
    ['ranges.megaphone'] = { 'number', 0.5, 1000 },
    ['reach'] = { 'number', 1, 1000 },
    ['tickMs'] = { 'integer', 20, 1000 },
    ['radio.channels'] = { 'integer', 1, 100000 },
    ['radio.listening'] = { 'integer', 1, 16 },
    ['radio.volume'] = { 'number', 1, 100 },
    ['radio.clicks'] = { 'boolean' },
    ['calls.speakerRange'] = { 'number', 0.5, 100 },
    ['calls.ringSeconds'] = { 'integer', 1, 600 },
    ['marker.seconds'] = { 'number', 0, 60 },
    ['indicator.corner'] = { 'corner' },
    ['indicator.scale'] = { 'number', 0.25, 4 },
    ['limits.burst'] = { 'integer', 1, 100 },
    ['limits.perSecond'] = { 'number', 0.1, 100 },
}
-- The settings the client script reads: the server compares its own values
-- with each client's and logs a difference (a convar set with set, not setr).
QEM_CLIENT_READ = { 'ranges.whisper', 'ranges.normal', 'ranges.shout', 'ranges.megaphone', 'reach', 'tickMs',
    'radio.volume', 'radio.clicks', 'calls.speakerRange', 'marker.seconds', 'indicator.corner', 'indicator.scale' }

-- The keyboard's key names as the game's key mappings take them.
local KEY_NAMES = {}
for _, k in ipairs({ 'ESCAPE', 'TAB', 'CAPITAL', 'LSHIFT', 'RSHIFT', 'LCONTROL', 'RCONTROL', 'LMENU', 'RMENU',
    'LWIN', 'RWIN', 'APPS', 'SPACE', 'RETURN', 'BACK', 'INSERT', 'DELETE', 'HOME', 'END', 'PAGEUP', 'PAGEDOWN',
    'UP', 'DOWN', 'LEFT', 'RIGHT', 'NUMLOCK', 'DIVIDE', 'MULTIPLY', 'SUBTRACT', 'ADD', 'DECIMAL', 'NUMPADENTER',
    'SCROLL', 'PAUSE', 'GRAVE', 'MINUS', 'EQUALS', 'LBRACKET', 'RBRACKET', 'BACKSLASH', 'SEMICOLON', 'APOSTROPHE',
    'COMMA', 'PERIOD', 'SLASH', 'SYSRQ' }) do KEY_NAMES[k] = true end
for c in ('ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'):gmatch('.') do KEY_NAMES[c] = true end
for i = 0, 9 do KEY_NAMES['NUMPAD' .. i] = true end
for i = 1, 24 do KEY_NAMES['F' .. i] = true end

local CORNERS = { ['top-left'] = true, ['top-right'] = true, ['bottom-left'] = true, ['bottom-right'] = true }

local function check(path, rule, v)
    local kind = rule[1]
    if kind == 'number' or kind == 'integer' then
        local n = tonumber(v)
        if n == nil or n ~= n then fail(path, 'must be a number', v) end
        if kind == 'integer' then
            n = math.tointeger(n)
            if n == nil then fail(path, 'must be a whole number', v) end
        end
        if n < rule[2] or n > rule[3] then fail(path, ('must be from %s to %s'):format(rule[2], rule[3]), v) end
        return n
    elseif kind == 'boolean' then
        if v == true or v == 'true' or v == '1' or v == 1 then return true end
        if v == false or v == 'false' or v == '0' or v == 0 then return false end
        fail(path, 'must be true or false', v)
    elseif kind == 'corner' then
        if not CORNERS[v] then fail(path, 'must be top-left, top-right, bottom-left or bottom-right', v) end
        return v
    end
end

local function get(t, path)
    for part in path:gmatch('[^.]+') do
        if type(t) ~= 'table' then return nil end
        t = t[part]
    end
    return t
end

local function set(t, path, v)
    local parts = {}
    for part in path:gmatch('[^.]+') do parts[#parts + 1] = part end
    for i = 1, #parts - 1 do
        t[parts[i]] = type(t[parts[i]]) == 'table' and t[parts[i]] or {}
        t = t[parts[i]]
    end
    t[parts[#parts]] = v
end

-- Every convar name the settings are read from (for the server's check of
-- names it does not know, server/settings.lua).
QEM_CONVAR_NAMES = {}
local function convar(name)
    QEM_CONVAR_NAMES[name] = true
    return GetConvar(name, '')
end

local function load()
    local text = LoadResourceFile(GetCurrentResourceName(), 'config.json')
    if not text then error('qem-voice: config.json is missing from the resource', 0) end
    local c = json.decode(text)
    if type(c) ~= 'table' then error('qem-voice: config.json is not valid JSON', 0) end
    for path, rule in pairs(RULES) do
        local v = convar('qem_voice_' .. path:gsub('%.', '_'))
        if v == '' then v = get(c, path) end
        if v == nil then fail(path, 'is missing', 'nothing') end
        set(c, path, check(path, rule, v))
    end
    if not (c.ranges.whisper < c.ranges.normal and c.ranges.normal < c.ranges.shout) then
        fail('ranges', 'must grow from whisper to normal to shout', ('%s, %s, %s'):format(c.ranges.whisper, c.ranges.normal, c.ranges.shout))
    end
    if c.reach < c.ranges.shout then
        fail('reach', ('must be at least ranges.shout (%s)'):format(c.ranges.shout), c.reach)
    end
    if c.ranges.megaphone < c.ranges.shout then
        fail('ranges.megaphone', ('must be at least ranges.shout (%s)'):format(c.ranges.shout), c.ranges.megaphone)
    end
    -- Voices let through wherever they are (the server's staff on the voice
    -- server): voice IDs from 1 to 65535; the convar lists them with blanks
    -- or commas (set qem_voice_letThrough "12 40").
    local list = c.letThrough
    local words = GetConvar('qem_voice_letThrough', '')
    if words ~= '' then
        list = {}
        for word in words:gmatch('[^%s,]+') do list[#list + 1] = word end
    end
    if list == nil then list = {} end
    if type(list) ~= 'table' then fail('letThrough', 'must be a list of voice IDs', list) end
    local ids = {}
    for i, v in ipairs(list) do
        local id = math.tointeger(tonumber(v))
        if not id or id < 1 or id > 65535 then fail(('letThrough[%d]'):format(i), 'must be a voice ID from 1 to 65535', v) end
        ids[#ids + 1] = id
    end
    c.letThrough = ids
    -- Command names and default keys: words without blanks, or false (turned off).
    for _, group in ipairs({ 'commands', 'keys' }) do
        if type(c[group]) ~= 'table' then fail(group, 'must be an object', c[group]) end
        local names = {}
        for key in pairs(c[group]) do names[#names + 1] = key end
        table.sort(names)
        for _, key in ipairs(names) do
            local v = c[group][key]
            local value = convar(('qem_voice_%s_%s'):format(group, key))
            if value ~= '' then v = value end
            if v == 'false' then v = false end
            local path = group .. '.' .. key
            if v ~= false then
                if type(v) ~= 'string' or not v:match('^[%w_%-]+$') then fail(path, 'must be one word or false', v) end
                if group == 'keys' and not KEY_NAMES[v] then
                    fail(path, 'must be a key name (A to Z, 0 to 9, F1 to F24, NUMPAD0, CAPITAL, LMENU, RETURN, ...) or false', v)
                end
            end
            c[group][key] = v
        end
    end
    -- One command for one thing: the game has one handler per command name.
    local taken = {}
    for key in pairs(c.commands) do taken[#taken + 1] = key end
    table.sort(taken)
    local owner = {}
    for _, key in ipairs(taken) do
        local name = c.commands[key]
        if name then
            local other = owner[name:lower()]
            if other then fail('commands.' .. key, ('names the same command as commands.%s'):format(other), name) end
            owner[name:lower()] = key
        end
    end
    -- Restricted channels: "channel": { "aces": [...], "jobs": [...], "players": [...] }.
    local restricted = {}
    local highest, highestKey = 0, nil
    for key, r in pairs(c.radio.restricted or {}) do
        local channel = math.tointeger(tonumber(key))
        if channel and channel > highest then highest, highestKey = channel, key end
    end
    if highest > c.radio.channels then
        fail('radio.channels', ('must be at least %d for the restricted channel radio.restricted.%s'):format(highest, highestKey), c.radio.channels)
    end
    for key, r in pairs(c.radio.restricted or {}) do
        local path = 'radio.restricted.' .. tostring(key)
        local channel = math.tointeger(tonumber(key))
        if not channel or channel < 1 or channel > c.radio.channels then fail(path, 'must name a channel from 1 to radio.channels', key) end
        if type(r) ~= 'table' then fail(path, 'must be an object with aces, jobs and players', r) end
        local rule = { aces = {}, jobs = {}, players = {} }
        for _, list in ipairs({ 'aces', 'jobs', 'players' }) do
            for i, v in ipairs(r[list] or {}) do
                if type(v) ~= 'string' and type(v) ~= 'number' then fail(('%s.%s[%d]'):format(path, list, i), 'must be a text', v) end
                rule[list][tostring(v)] = true
            end
        end
        restricted[channel] = rule
    end
    c.radio.restricted = restricted
    -- Who may use the megaphone: everyone (nothing listed), or players with
    -- one of these aces or jobs, or in a vehicle of one of these models.
    local m = c.megaphone
    if m == nil then m = {} end
    if type(m) ~= 'table' then fail('megaphone', 'must be an object with aces, jobs and vehicles', m) end
    local rule = { aces = {}, jobs = {}, vehicles = {}, open = true }
    for _, list in ipairs({ 'aces', 'jobs', 'vehicles' }) do
        if m[list] ~= nil and type(m[list]) ~= 'table' then fail('megaphone.' .. list, 'must be a list', m[list]) end
        for i, v in ipairs(m[list] or {}) do
            if type(v) ~= 'string' then fail(('megaphone.%s[%d]'):format(list, i), 'must be a text', v) end
            rule[list][v] = true
            rule.open = false
        end
    end
    c.megaphone = rule
    return c
end

QEM_CONFIG = load()
-- The command names and keys are read by the clients too.
for _, group in ipairs({ 'commands', 'keys' }) do
    local names = {}
    for key in pairs(QEM_CONFIG[group]) do names[#names + 1] = group .. '.' .. key end
    table.sort(names)
    for _, path in ipairs(names) do QEM_CLIENT_READ[#QEM_CLIENT_READ + 1] = path end
end

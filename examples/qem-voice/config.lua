-- QEM Voice example, the settings (server and client): config.json of this
-- resource, then convars of the server's configuration on top, each one
-- checked at start. A bad value stops the resource with a message that
-- names the setting.
--
--   set qem_voice_ranges_shout 40        -- any number, text or flag below:
--   setr qem_voice_radio_volume 80       -- setr when the clients need it too
--
-- Convars are named qem_voice_ and the setting's path with _ (ranges.shout:
-- qem_voice_ranges_shout); the restricted radio channels are set in the
-- file only.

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

local function load()
    local text = LoadResourceFile(GetCurrentResourceName(), 'config.json')
    if not text then error('qem-voice: config.json is missing from the resource', 0) end
    local c = json.decode(text)
    if type(c) ~= 'table' then error('qem-voice: config.json is not valid JSON', 0) end
    for path, rule in pairs(RULES) do
        local v = GetConvar('qem_voice_' .. path:gsub('%.', '_'), '')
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
    -- Command names and default keys: words without blanks.
    for _, group in ipairs({ 'commands', 'keys' }) do
        if type(c[group]) ~= 'table' then fail(group, 'must be an object', c[group]) end
        for key, v in pairs(c[group]) do
            local value = GetConvar(('qem_voice_%s_%s'):format(group, key), '')
            if value ~= '' then v = value end
            if type(v) ~= 'string' or not v:match('^[%w_%-]+$') then fail(group .. '.' .. key, 'must be one word', v) end
            c[group][key] = v
        end
    end
    -- Restricted channels: "channel": { "aces": [...], "jobs": [...], "players": [...] }.
    local restricted = {}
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
    return c
end

QEM_CONFIG = load()

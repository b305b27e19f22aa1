-- QEM Voice example, server side: what the server log says about the
-- settings' convars.
--
-- * A qem_voice_ convar that is no setting (a mistyped name) is listed at
--   start. The platform gives a script no list of the convars set, only
--   the value of a name it asks for, so the server asks for every name one
--   slip away from a setting's (a letter left out, added, changed or two
--   swapped, another letter case, _ for a capital): a name further off is
--   not found at start. One set while the resource runs (a qem_voice_ name
--   of any spelling) is reported when it is set.
-- * The clients read some settings too (QEM_CLIENT_READ, shared/config.lua), and a
--   client sees only replicated convars (setr): each client tells the server
--   what it read, and a value that differs from the server's is logged once,
--   with the setr line that mends it.

-- A bad setting has stopped shared/config.lua with a message naming it: nothing runs.
if not QEM_CONFIG then return end

local PREFIX = 'qem_voice_'
local LETTERS = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-'

-- Each name one slip away from `name` (the part after the prefix).
local function slips(name, add)
    local n = #name
    for i = 1, n do add(name:sub(1, i - 1) .. name:sub(i + 1)) end
    for i = 1, n - 1 do add(name:sub(1, i - 1) .. name:sub(i + 1, i + 1) .. name:sub(i, i) .. name:sub(i + 2)) end
    for i = 1, n + 1 do
        for k = 1, #LETTERS do
            local c = LETTERS:sub(k, k)
            add(name:sub(1, i - 1) .. c .. name:sub(i))
            if i <= n then add(name:sub(1, i - 1) .. c .. name:sub(i + 1)) end
        end
    end
    add(name:lower())
    add(name:upper())
    add((name:gsub('%u', function(c) return '_' .. c:lower() end)))
end

local function known(name) return QEM_CONVAR_NAMES[name] == true end

local function unknownAtStart()
    local seen, found = {}, {}
    for full in pairs(QEM_CONVAR_NAMES) do
        local suffix = full:sub(#PREFIX + 1)
        slips(suffix, function(s)
            local candidate = PREFIX .. s
            if seen[candidate] or known(candidate) then return end
            seen[candidate] = true
            if GetConvar(candidate, '') ~= '' then found[#found + 1] = { candidate, full } end
        end)
    end
    table.sort(found, function(a, b) return a[1] < b[1] end)
    for _, f in ipairs(found) do
        print(('qem-voice: convar %s is no setting of this resource (did you mean %s?): ignored'):format(f[1], f[2]))
    end
end
unknownAtStart()

-- Set while the resource runs: a name it does not know is reported, a known
-- one is taken at the next start.
AddConvarChangeListener(PREFIX .. '*', function(name)
    if type(name) ~= 'string' then return end
    if known(name) then
        print(('qem-voice: convar %s changed: it is read when the resource starts (restart it)'):format(name))
    else
        print(('qem-voice: convar %s is no setting of this resource: ignored'):format(name))
    end
end)

-- The settings a client read, compared with the server's own.
local function valueAt(path)
    local t = QEM_CONFIG
    for part in path:gmatch('[^.]+') do
        if type(t) ~= 'table' then return nil end
        t = t[part]
    end
    return t
end

local reported = {}
RegisterNetEvent(QEM_EVENTS.settings, function(theirs)
    if type(theirs) ~= 'table' then return end
    for _, path in ipairs(QEM_CLIENT_READ) do
        local v = theirs[path]
        local mine = valueAt(path)
        if (type(v) == 'number' or type(v) == 'string' or type(v) == 'boolean') and v ~= mine and not reported[path] then
            reported[path] = true
            local name = PREFIX .. path:gsub('%.', '_')
            print(('qem-voice: the clients read %s as %s, the server as %s: a convar the clients read must be '
                .. 'replicated (setr %s %s, not set)'):format(path, tostring(v):sub(1, 40), tostring(mine), name, tostring(mine)))
        end
    end
end)

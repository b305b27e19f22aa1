-- Stand-ins for the game functions that the example resource calls, so that
-- its client and server scripts run in lua5.4 without the game. They only
-- imitate what the functions do, as far as the scripts rely on it: players
-- with positions, a camera, vehicles and walls between them; entities and
-- player indices that are not server IDs; events between the clients and the
-- server (only to handlers registered for the network, arguments copied as
-- over the network); threads that wait on a clock that moves only when told;
-- the UI message call and the page's callbacks; chat commands.
--
--   [QEM_CONVARS='{"name":"value"}'] lua5.4 world.lua RESOURCE_DIR [OTHER_RESOURCE_DIR ...]
--
-- Other resources (a phone or a job resource that calls the first one's
-- exports) run beside it: their scripts start after its own, on the server
-- and for each player who joins, and a restart starts them afresh too.
--
-- The resource is loaded as its fxmanifest.lua names it. Commands come on
-- stdin, one Lua statement a line (join, leave, move, vehicle, wall, camera,
-- command, ui, send, advance; see `control` below); every result is a JSON line on
-- stdout: {"manifest":...} first, then {"player":N,"ui":MESSAGE} for each UI
-- message, {"player":N,"callback":NAME,"reply":...} for each callback answer,
-- {"error":TEXT} for a script error, and {"done":true} after each command.

local dir = assert(arg[1], 'usage: world.lua RESOURCE_DIR [OTHER_RESOURCE_DIR ...]')
local MAIN = { dir = dir } -- the resource under test; .name from its manifest
local others = {}          -- the other resources: { dir, name, manifest, env (server) }

-- JSON as the UI message call writes it: an empty table is {}.
local function encode(v)
    local t = type(v)
    if v == nil then return 'null' end
    if t == 'boolean' then return tostring(v) end
    if t == 'number' then
        if math.type(v) == 'integer' then return string.format('%d', v) end
        if v ~= v or v == math.huge or v == -math.huge then return 'null' end
        return string.format('%.17g', v)
    end
    if t == 'string' then
        return '"' .. v:gsub('[%c"\\]', function(c)
            return ({ ['"'] = '\\"', ['\\'] = '\\\\', ['\n'] = '\\n', ['\t'] = '\\t' })[c]
                or string.format('\\u%04x', c:byte())
        end) .. '"'
    end
    if t == 'table' then
        local n = #v
        local count = 0
        for _ in pairs(v) do count = count + 1 end
        local out = {}
        if n > 0 and count == n then
            for i = 1, n do out[i] = encode(v[i]) end
            return '[' .. table.concat(out, ',') .. ']'
        end
        local keys = {}
        for k in pairs(v) do keys[#keys + 1] = k end
        table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
        for _, k in ipairs(keys) do out[#out + 1] = encode(tostring(k)) .. ':' .. encode(v[k]) end
        return '{' .. table.concat(out, ',') .. '}'
    end
    error('cannot send a ' .. t .. ' to the page')
end

local function emit(obj)
    io.stdout:write(encode(obj), '\n')
    io.stdout:flush()
end

local function report(err)
    emit({ error = tostring(err) })
end

-- The cost of the client scripts apart from the stand-ins' own
-- (QEM_PROFILE=1, for tests/browser/bench_resource.mjs). Timing every call
-- would cost more than most calls (a clock reading is a system call), so
-- the game functions a client script calls (the stand-ins' natives, vector
-- arithmetic and json included) are counted, and `profile()` times each of
-- them apart, called again with the arguments of its first call; those with
-- effects (UI messages, events, markers) are timed where they are called.
-- Client threads' runs (the tick) and client event handlers are timed as a
-- whole. The collector does not run within them: the stand-ins' own
-- garbage (their JSON and vectors; the game makes neither in Lua) would
-- be charged to the scripts. What the scripts allocate is counted instead.
-- `profile()` reports and starts afresh; UI messages are then measured,
-- not written out.
local PROFILE = os.getenv('QEM_PROFILE') == '1'
local EFFECTS = { SendNUIMessage = true, TriggerServerEvent = true, TriggerEvent = true, DrawMarker = true,
    PlayFacialAnim = true, NetworkSetVoiceActive = true, CreateThread = true, RegisterNUICallback = true,
    RegisterCommand = true, RegisterKeyMapping = true, RegisterNetEvent = true, AddEventHandler = true }
local natives = {}   -- name -> { fn, args (of the first call), calls, inTick }
local inTick = false -- a client thread runs
local cost = nil
local function freshCost()
    cost = { ticks = 0, tickSeconds = 0, effectSeconds = 0, handlers = 0, handlerSeconds = 0, uiMessages = 0,
        uiBytes = 0, tickKB = 0, effectKB = 0 }
    for _, k in pairs(natives) do k.calls, k.inTick = 0, 0 end
end
freshCost()
local function counted(name, fn)
    if not PROFILE then return fn end
    local k = natives[name] or { fn = fn, calls = 0, inTick = 0 }
    natives[name] = k
    if EFFECTS[name] then
        local clock = os.clock
        local function done(t0, kb0, ...)
            if inTick then
                cost.effectSeconds = cost.effectSeconds + (clock() - t0)
                cost.effectKB = cost.effectKB + (collectgarbage('count') - kb0)
            end
            return ...
        end
        return function(...)
            k.calls = k.calls + 1
            if inTick then k.inTick = k.inTick + 1 end
            return done(clock(), collectgarbage('count'), fn(...))
        end
    end
    return function(...)
        k.calls = k.calls + 1
        if inTick then k.inTick = k.inTick + 1 end
        if not k.args then k.args = table.pack(...) end
        return fn(...)
    end
end

-- Seconds per call: of a native called with the arguments of its first
-- call, beyond a call of a function that does nothing; of the counting.
local function perCall(fn, args)
    local n = 3000
    local noop = function() end
    local clock = os.clock
    local t0 = clock()
    for _ = 1, n do noop(table.unpack(args, 1, args.n)) end
    local plain = clock() - t0
    local kb0 = collectgarbage('count')
    t0 = clock()
    for _ = 1, n do fn(table.unpack(args, 1, args.n)) end
    local seconds = math.max(0, (clock() - t0 - plain) / n)
    return seconds, math.max(0, (collectgarbage('count') - kb0) / n)
end
local countOverhead = 0
if PROFILE then
    local noop = function() end
    local n = 300000
    local wrapped = counted('calibration', noop)
    local t0 = os.clock()
    for _ = 1, n do noop(1) end
    local plain = os.clock() - t0
    t0 = os.clock()
    for _ = 1, n do wrapped(1) end
    countOverhead = math.max(0, (os.clock() - t0 - plain) / n)
    natives.calibration = nil
end

-- vector3: x, y, z, arithmetic, # for its length.
local Vector = {}
Vector.__index = Vector
local function vector3(x, y, z)
    return setmetatable({ x = x + 0.0, y = y + 0.0, z = z + 0.0 }, Vector)
end
Vector.__add = function(a, b) return vector3(a.x + b.x, a.y + b.y, a.z + b.z) end
Vector.__sub = function(a, b) return vector3(a.x - b.x, a.y - b.y, a.z - b.z) end
Vector.__len = function(a) return math.sqrt(a.x * a.x + a.y * a.y + a.z * a.z) end
Vector.__add, Vector.__sub, Vector.__len = counted('vector +', Vector.__add), counted('vector -', Vector.__sub),
    counted('#vector', Vector.__len)

-- The world. Player indices and entity handles differ from server IDs, as
-- in the game, so a script that mixes them up goes wrong here too.
local players = {}   -- server ID -> { name, pos, pitch, heading, inVehicle, env, events, ui, commands }
local walls = {}     -- "a:b" -> true: no line of sight between players a and b
local clock = 0      -- ms
local threads = {}   -- { co, wake, owner }
local queue = {}     -- events in flight
local INDEX, PED = 10, 1000
local sentToClients = 0 -- network events from the server to clients, for `report`

local function byIndex(i) return players[i - INDEX] and (i - INDEX) or nil end
-- A player's ped handle changes when they respawn (or are streamed in again).
local GENERATION = 100000
local function pedOf(id) return PED + id + GENERATION * (players[id].generation or 0) end
local function byPed(ped)
    if type(ped) ~= 'number' then return nil end
    local s = (ped - PED) % GENERATION
    return players[s] and pedOf(s) == ped and s or nil
end
local VEHICLE = 5000 -- a player's vehicle: VEHICLE + server ID
local kvp = {}       -- the resource's key-value storage: kept over restarts

-- The game's hash of a name (one at a time, of the lower-case name), as a signed 32-bit number.
local function hashKey(name)
    local h = 0
    for c in tostring(name):lower():gmatch('.') do
        h = (h + c:byte()) & 0xffffffff
        h = (h + (h << 10)) & 0xffffffff
        h = h ~ (h >> 6)
    end
    h = (h + (h << 3)) & 0xffffffff
    h = h ~ (h >> 11)
    h = (h + (h << 15)) & 0xffffffff
    if h >= 0x80000000 then h = h - 0x100000000 end
    return h
end

-- Arguments of an event arrive as copies: no shared tables, no functions.
local function copy(v)
    if type(v) == 'function' then error('a function cannot go over the network') end
    if type(v) ~= 'table' then return v end
    local out = {}
    for k, x in pairs(v) do out[k] = copy(x) end
    return setmetatable(out, getmetatable(v) == Vector and Vector or nil)
end

local function newThread(owner, fn)
    threads[#threads + 1] = { co = coroutine.create(fn), wake = clock, owner = owner }
end

local function wait(ms)
    coroutine.yield(math.max(0, tonumber(ms) or 0))
end

local function handlers() return { net = {}, on = {} } end

-- A handler runs with `source` set in the environment of the script that
-- registered it.
local function registerNet(events, env)
    return function(name, fn)
        events.net[name] = true
        if fn then
            events.on[name] = events.on[name] or {}
            table.insert(events.on[name], { fn = fn, env = env })
        end
    end
end

local function addHandler(events, env)
    return function(name, fn)
        events.on[name] = events.on[name] or {}
        table.insert(events.on[name], { fn = fn, env = env })
    end
end

-- What every script has besides the game's functions.
-- JSON as the game's json.decode reads it (objects, arrays, strings,
-- numbers, true, false, null).
local function decode(text)
    local i = 1
    local function fail(what) error(('json: %s at byte %d'):format(what, i), 0) end
    local function space() i = text:find('[^ \t\r\n]', i) or #text + 1 end
    local value
    local function str()
        local out = {}
        i = i + 1
        while true do
            local c = text:sub(i, i)
            if c == '' then fail('an unterminated string') end
            if c == '"' then i = i + 1 return table.concat(out) end
            if c == '\\' then
                local e = text:sub(i + 1, i + 1)
                local map = { n = '\n', t = '\t', r = '\r', b = '\b', f = '\f', ['"'] = '"', ['\\'] = '\\', ['/'] = '/' }
                if e == 'u' then
                    out[#out + 1] = utf8.char(tonumber(text:sub(i + 2, i + 5), 16) or fail('a bad escape'))
                    i = i + 6
                else
                    out[#out + 1] = map[e] or fail('a bad escape')
                    i = i + 2
                end
            else
                out[#out + 1] = c
                i = i + 1
            end
        end
    end
    function value()
        space()
        local c = text:sub(i, i)
        if c == '{' then
            local t = {}
            i = i + 1
            space()
            if text:sub(i, i) == '}' then i = i + 1 return t end
            while true do
                space()
                if text:sub(i, i) ~= '"' then fail('a key') end
                local k = str()
                space()
                if text:sub(i, i) ~= ':' then fail('a colon') end
                i = i + 1
                t[k] = value()
                space()
                local d = text:sub(i, i)
                i = i + 1
                if d == '}' then return t end
                if d ~= ',' then fail('a comma') end
            end
        elseif c == '[' then
            local t = {}
            i = i + 1
            space()
            if text:sub(i, i) == ']' then i = i + 1 return t end
            while true do
                t[#t + 1] = value()
                space()
                local d = text:sub(i, i)
                i = i + 1
                if d == ']' then return t end
                if d ~= ',' then fail('a comma') end
            end
        elseif c == '"' then return str()
        elseif text:sub(i, i + 3) == 'true' then i = i + 4 return true
        elseif text:sub(i, i + 4) == 'false' then i = i + 5 return false
        elseif text:sub(i, i + 3) == 'null' then i = i + 4 return nil
        else
            local n = text:match('^-?%d+%.?%d*[eE]?[-+]?%d*', i)
            if not n or n == '' then fail('a value') end
            i = i + #n
            return math.tointeger(tonumber(n)) or tonumber(n)
        end
    end
    local ok, v = pcall(function()
        local v = value()
        space()
        if i <= #text then fail('text after the value') end
        return v
    end)
    if ok then return v end
    return nil -- the game's json.decode gives nil for text it cannot read
end

-- name -> value, as the server's configuration sets them; QEM_CONVARS
-- (a JSON object) gives those set before the resource starts.
local convars = decode(os.getenv('QEM_CONVARS') or '{}') or {}
-- Those set with set, not setr (QEM_SERVER_CONVARS, a JSON object): the
-- server sees them, the clients do not.
local serverOnly = {}
for name, value in pairs(decode(os.getenv('QEM_SERVER_CONVARS') or '{}') or {}) do
    convars[name] = value
    serverOnly[name] = true
end
local convarListeners = {} -- { pattern, handler } of the server's scripts
local exported = {} -- resource -> { name -> function }, what scripts give to other resources

-- exports('name', fn) gives a function to other resources;
-- exports['resource']:name(...) calls one.
-- Exports stay on their side: a client's scripts reach that client's
-- exports, the server's scripts the server's. Those of the resource under
-- test are kept as exported[side], another resource's as exported[side@name].
local function exportKey(side, name)
    if name == nil or name == MAIN.name then return side end
    return side .. '@' .. tostring(name)
end

local function exportsFor(side, res)
    return setmetatable({}, {
        __call = function(_, name, fn)
            local key = exportKey(side, res.name)
            exported[key] = exported[key] or {}
            exported[key][name] = fn
        end,
        __index = function(_, r)
            return setmetatable({}, { __index = function(_, name)
                local key = exportKey(side, r)
                local fn = exported[key] and exported[key][name]
                if not fn then error(('no export %s of %s'):format(name, r)) end
                return function(_, ...) return fn(...) end
            end })
        end,
    })
end

-- The natives of each side as the platform's published typings list them
-- (tests/browser/node_modules/@citizenfx, from npm ci): name -> how many
-- arguments it takes. A script that calls a stand-in the typings do not
-- list for its side, or gives a native more arguments than it takes, stops
-- with an error, as it would on a real server.
local NATIVES = {}
do
    local base = (arg[0]:match('^(.*)/[^/]*$') or '.') .. '/../node_modules/@citizenfx/'
    for side, file in pairs({ client = 'client/natives_universal.d.ts', server = 'server/natives_server.d.ts' }) do
        local h = io.open(base .. file, 'rb')
        if not h then error('the typings ' .. base .. file .. ' are missing: run npm ci in tests/browser', 0) end
        local text = h:read('a')
        h:close()
        local list = {}
        for name, params in text:gmatch('\ndeclare function (%u[%w_]*)%(([^\n]*)%)%s*:[^\n]*;') do
            local n = 0
            if params:find('%.%.%.') then n = math.huge
            elseif params:find('%S') then n = select(2, params:gsub(',', ',')) + 1 end
            list[name] = math.max(list[name] or 0, n)
        end
        NATIVES[side] = list
    end
end
-- What the Lua scripting runtime itself gives (written in Lua around the
-- natives, so not in the typings).
local RUNTIME = {
    client = { Wait = true, CreateThread = true, SetTimeout = true, RegisterNetEvent = true, AddEventHandler = true,
        TriggerEvent = true, TriggerServerEvent = true, RegisterNUICallback = true, SendNUIMessage = true },
    server = { Wait = true, CreateThread = true, SetTimeout = true, RegisterNetEvent = true, AddEventHandler = true,
        TriggerEvent = true, TriggerClientEvent = true, GetPlayerIdentifiers = true, GetPlayers = true },
}

local function restrict(env, side)
    for name, fn in pairs(env) do
        if type(fn) == 'function' and name:match('^%u') and not RUNTIME[side][name] then
            local takes = NATIVES[side][name]
            if not takes then
                env[name] = function() error(('%s is not a native of the %s side'):format(name, side), 2) end
            else
                env[name] = function(...)
                    local given = select('#', ...)
                    if given > takes then error(('%s takes %d arguments, given %d'):format(name, takes, given), 2) end
                    return fn(...)
                end
            end
        end
    end
    -- A name the stand-ins do not give: a native they do not imitate, or none at all.
    return setmetatable(env, { __index = function(_, name)
        if type(name) ~= 'string' or not name:match('^%u%w*$') or not name:match('%l') then return nil end
        return function()
            if NATIVES[side][name] then error(('%s: the stand-ins do not imitate this native'):format(name), 2) end
            error(('%s is not a native of the %s side'):format(name, side), 2)
        end
    end })
end

local function baseEnv(owner, res)
    local env = {
        math = math, string = string, table = table, ipairs = ipairs, pairs = pairs, next = next,
        tonumber = tonumber, tostring = tostring, type = type, select = select, error = error, assert = assert,
        pcall = pcall, setmetatable = setmetatable, getmetatable = getmetatable, rawget = rawget, rawset = rawset,
        print = function(...) io.stderr:write(table.concat({ ... }, ' '), '\n') end,
        vector3 = vector3,
        Wait = wait,
        GetGameTimer = function() return clock end,
        CreateThread = function(fn) newThread(owner, fn) end,
        json = { decode = decode, encode = function(v) return encode(v) end },
        LoadResourceFile = function(_, file)
            local h = io.open(res.dir .. '/' .. file, 'rb')
            if not h then return nil end
            local text = h:read('a')
            h:close()
            return text
        end,
        GetConvar = function(name, default)
            local v = convars[name]
            if v == nil or (owner ~= 'server' and serverOnly[name]) then return default end
            return v
        end,
        GetConvarInt = function(name, default)
            if owner ~= 'server' and serverOnly[name] then return default end
            return math.tointeger(tonumber(convars[name])) or default
        end,
        exports = exportsFor(owner == 'server' and 'server' or 'client:' .. tostring(owner), res),
    }
    env.GetCurrentResourceName = function() return res.name or 'qem-voice' end
    env.SetResourceKvp = function(key, value) kvp[tostring(key)] = tostring(value) end
    env.GetResourceKvpString = function(key) return kvp[tostring(key)] end
    env.DeleteResourceKvp = function(key) kvp[tostring(key)] = nil end
    env.GetHashKey = hashKey
    return env
end

local fire -- an event to its handlers, below
local server = { events = handlers(), commands = {} }

local function serverEnv(res)
    res = res or MAIN
    local env = baseEnv('server', res)
    env.print = function(...)
        local parts = {}
        for i = 1, select('#', ...) do parts[i] = tostring((select(i, ...))) end
        emit({ log = table.concat(parts, ' ') })
    end
    env.IsPlayerAceAllowed = function(id, permission)
        local p = players[tonumber(id)]
        return p ~= nil and p.aces[permission] == true
    end
    -- A handler for convars set from now on whose name matches the filter (* for any text).
    env.AddConvarChangeListener = function(filter, handler)
        local pattern = '^' .. tostring(filter):gsub('[%^%$%(%)%%%.%[%]%+%-%?]', '%%%0'):gsub('%*', '.*') .. '$'
        convarListeners[#convarListeners + 1] = { pattern = pattern, handler = handler }
        return #convarListeners
    end
    env.RegisterNetEvent = registerNet(server.events, env)
    env.AddEventHandler = addHandler(server.events, env)
    env.TriggerEvent = function(name, ...)
        local args = copy({ n = select('#', ...), ... })
        emit({ event = name, args = args })
        local saved = env.source
        fire(server.events, server.env, name, nil, args)
        env.source = saved
    end
    -- Commands typed by a player (source: their server ID) or on the
    -- console (0); a restricted one only by those with the ace command.NAME.
    env.RegisterCommand = function(name, fn, restricted)
        server.commands[name] = { fn = fn, restricted = restricted == true, env = env }
    end
    -- A player's identifiers: their license stays theirs when they come back
    -- under another server ID (join's `license`).
    env.GetPlayerIdentifiers = function(id)
        local p = players[tonumber(id)]
        return p and { p.license, 'ip:127.0.0.1' } or {}
    end
    env.GetPlayerIdentifierByType = function(id, kind)
        local p = players[tonumber(id)]
        if not p then return nil end
        for _, v in ipairs({ p.license, 'ip:127.0.0.1' }) do
            if v:sub(1, #kind + 1) == kind .. ':' then return v end
        end
        return nil
    end
    env.GetPlayerPed = function(id)
        local s = tonumber(id)
        return players[s] and pedOf(s) or 0
    end
    env.GetVehiclePedIsIn = function(ped)
        local s = byPed(ped)
        return s and players[s].inVehicle and VEHICLE + s or 0
    end
    env.GetEntityModel = function(entity)
        local s = players[entity - VEHICLE] and entity - VEHICLE
        return s and players[s].inVehicle and hashKey(players[s].model or 'adder') or 0
    end
    env.GetPlayerRoutingBucket = function(id)
        local p = players[tonumber(id)]
        return p and p.bucket or 0
    end
    env.GetPlayerName = function(id)
        local p = players[tonumber(id)]
        return p and p.name or nil
    end
    -- The resource whose export call runs now (nil: none).
    env.GetInvokingResource = function() return server.invoking end
    env.TriggerClientEvent = function(name, target, ...)
        local args = copy({ n = select('#', ...), ... })
        target = tonumber(target)
        if target == -1 then
            for id in pairs(players) do
                queue[#queue + 1] = { to = id, name = name, args = copy(args) }
                sentToClients = sentToClients + 1
            end
        elseif players[target] then
            queue[#queue + 1] = { to = target, name = name, args = args }
            sentToClients = sentToClients + 1
        end
    end
    return restrict(env, 'server')
end

local function run(fn, ...)
    local ok, err = pcall(fn, ...)
    if not ok then report(err) end
end

local manifest = { client = {}, server = {}, files = {} }

local function clientEnv(id, res)
    res = res or MAIN
    local p = players[id]
    local env = baseEnv(id, res)
    env.RegisterNetEvent = registerNet(p.events, env)
    env.AddEventHandler = addHandler(p.events, env)
    env.TriggerServerEvent = function(name, ...)
        queue[#queue + 1] = { to = 'server', from = id, name = name, args = copy({ n = select('#', ...), ... }) }
    end
    env.PlayerId = function() return id + INDEX end
    env.PlayerPedId = function() return pedOf(id) end
    env.GetPlayerPed = function(i)
        if i == -1 then return pedOf(id) end
        local s = byIndex(i)
        return s and pedOf(s) or 0
    end
    env.GetPlayerServerId = function(i) return byIndex(i) or 0 end
    env.GetPlayerFromServerId = function(s) return players[tonumber(s)] and tonumber(s) + INDEX or -1 end
    env.GetActivePlayers = function()
        local list = {}
        for s in pairs(players) do list[#list + 1] = s + INDEX end
        table.sort(list)
        return list
    end
    -- A copy of the position, made again when the player moves (the
    -- scripts only read it): the world's own vector stays the world's.
    env.GetEntityCoords = function(ped)
        local s = byPed(ped)
        if not s then return vector3(0, 0, 0) end
        local q = players[s]
        if q.coordsOf ~= q.pos then q.coordsOf, q.coords = q.pos, vector3(q.pos.x, q.pos.y, q.pos.z) end
        return q.coords
    end
    env.IsPedInAnyVehicle = function(ped)
        local s = byPed(ped)
        return s ~= nil and players[s].inVehicle
    end
    env.HasEntityClearLosToEntity = function(a, b)
        local s, t = byPed(a), byPed(b)
        if not s or not t then return false end
        return not (walls[s .. ':' .. t] or walls[t .. ':' .. s])
    end
    -- Degrees: x pitch, y roll, z heading (0 faces +y, 90 faces -x).
    env.GetGameplayCamRot = function() return vector3(p.pitch, 0, p.heading) end
    env.SendNUIMessage = function(message)
        if PROFILE then
            cost.uiMessages = cost.uiMessages + 1
            cost.uiBytes = cost.uiBytes + #encode(message)
            return
        end
        if res == MAIN then emit({ player = id, ui = message })
        else emit({ player = id, resource = res.name, otherUi = message }) end -- another resource's page
    end
    -- Events within the client; the chat resource's message event is shown.
    env.TriggerEvent = function(name, ...)
        local args = copy({ n = select('#', ...), ... })
        if name == 'chat:addMessage' then
            local m = args[1]
            local text = type(m) == 'table' and type(m.args) == 'table' and table.concat(m.args, ': ') or tostring(m)
            emit({ player = id, chat = text })
        end
        fire(p.events, p.env, name, nil, args)
    end
    -- The game's own network voice (unused where the platform's voice chat
    -- runs), and the platform's voice chat (Mumble): on until a script turns
    -- it off, as on a server that has it enabled.
    env.NetworkSetVoiceActive = function(on) p.networkVoice = on == true end
    env.MumbleSetActive = function(on) p.platformVoice = on == true end
    env.RegisterNUICallback = function(name, fn) if res == MAIN then p.ui[name] = fn end end
    -- A key mapping: the player's key (rebindable in the game's settings)
    -- runs the command, +name on press and -name on release.
    env.RegisterKeyMapping = function(command, description, mapper, key)
        p.keys[command] = { description = description, mapper = mapper, key = key }
    end
    -- A marker is drawn for one frame: the world keeps those of the frames
    -- since the last report.
    env.DrawMarker = function(kind, x, y, z, _, _, _, _, _, _, sx, sy)
        p.markers[#p.markers + 1] = { kind = kind, x = x, y = y, z = z, radius = (sx or 0) / 2 }
    end
    env.IsPedDeadOrDying = function(ped)
        local s = byPed(ped)
        return s ~= nil and players[s].dead == true
    end
    env.GetInteriorFromEntity = function(ped)
        local s = byPed(ped)
        return s and players[s].interior or 0
    end
    -- Animation dictionaries are streamed in: one requested is there two
    -- frames later; a facial animation of one not loaded does nothing.
    env.RequestAnimDict = function(dict)
        if not p.dicts[dict] then p.dicts[dict] = clock + 32 end
    end
    env.HasAnimDictLoaded = function(dict) return p.dicts[dict] ~= nil and p.dicts[dict] <= clock end
    -- The face of a player as this player's game shows it.
    env.PlayFacialAnim = function(ped, anim, dict)
        local s = byPed(ped)
        if s and env.HasAnimDictLoaded(dict) then p.faces[tostring(s)] = anim end
    end
    env.RegisterCommand = function(name, fn) p.commands[name] = fn end
    env.print = function(...)
        local parts = {}
        for i = 1, select('#', ...) do parts[i] = tostring((select(i, ...))) end
        emit({ player = id, log = table.concat(parts, ' ') })
    end
    restrict(env, 'client')
    if PROFILE then
        for name, fn in pairs(env) do
            -- Wait yields the thread: the time until it runs again is nobody's.
            if type(fn) == 'function' and name:match('^%u') and name ~= 'Wait' then env[name] = counted(name, fn) end
        end
        env.vector3 = counted('vector3', env.vector3)
        env.json = { decode = counted('json.decode', decode), encode = counted('json.encode', env.json.encode) }
    end
    return env
end

-- A resource as its manifest names it.
local function readManifest(d)
    local manifest = { client = {}, server = {}, files = {} }
    local function adder(list)
        return function(v)
            for _, f in ipairs(type(v) == 'table' and v or { v }) do list[#list + 1] = f end
        end
    end
    local env = setmetatable({
        client_script = adder(manifest.client), client_scripts = adder(manifest.client),
        server_script = adder(manifest.server), server_scripts = adder(manifest.server),
        shared_script = function(v) adder(manifest.client)(v) adder(manifest.server)(v) end,
        shared_scripts = function(v) adder(manifest.client)(v) adder(manifest.server)(v) end,
        file = adder(manifest.files), files = adder(manifest.files),
        ui_page = function(page) manifest.ui_page = page end,
        name = function(v) manifest.name = v end,
        game = function(v) manifest.game = v end,
        games = function(v) manifest.game = v end,
        fx_version = function(v) manifest.fx_version = v end,
    }, { __index = function() return function() end end }) -- the other entries are descriptions
    local chunk = assert(loadfile(d .. '/fxmanifest.lua', 't', env))
    chunk()
    for _, list in ipairs({ manifest.client, manifest.server, manifest.files }) do
        for _, f in ipairs(list) do
            local h = io.open(d .. '/' .. f, 'rb')
            if not h then report('the manifest names ' .. f .. ', which the resource does not have') else h:close() end
        end
    end
    return manifest
end

for k, v in pairs(readManifest(dir)) do manifest[k] = v end
MAIN.name = manifest.name or 'qem-voice'
emit({ manifest = manifest })
for i = 2, #arg do
    local m = readManifest(arg[i])
    others[#others + 1] = { dir = arg[i], manifest = m, name = m.name or arg[i]:match('([^/]+)/*$') }
end

local function loadScripts(files, env, d)
    for _, f in ipairs(files) do
        local chunk, err = loadfile((d or dir) .. '/' .. f, 't', env)
        if not chunk then report(err) else run(chunk) end
    end
end

-- The server's scripts of every resource, the one under test first.
local function startServer()
    server.env = serverEnv()
    loadScripts(manifest.server, server.env)
    for _, o in ipairs(others) do
        o.env = serverEnv(o)
        loadScripts(o.manifest.server, o.env, o.dir)
    end
end

-- A player's client scripts of every resource.
local function startClient(id)
    local p = players[id]
    p.env = clientEnv(id)
    loadScripts(manifest.client, p.env)
    for _, o in ipairs(others) do loadScripts(o.manifest.client, clientEnv(id, o), o.dir) end
end

startServer()

-- An event reaches every handler of that name; on the server `source` is
-- the player it came from while the handler runs.
function fire(events, env, name, from, args)
    for _, h in ipairs(events.on[name] or {}) do
        local e = h.env or env
        e.source = from
        run(h.fn, table.unpack(args, 1, args.n))
        e.source = nil
    end
end

-- Events in flight, in order; only those registered for the network are
-- taken from the other side.
local function deliver()
    local rounds = 0
    while #queue > 0 do
        rounds = rounds + 1
        if rounds > 100000 then report('events keep causing events') queue = {} return end
        local e = table.remove(queue, 1)
        if e.to == 'server' then
            if server.events.net[e.name] then fire(server.events, server.env, e.name, e.from, e.args) end
        else
            local p = players[e.to]
            if p and p.watched then emit({ player = e.to, received = e.name, args = { table.unpack(e.args, 1, e.args.n) } }) end
            if p and p.events.net[e.name] then
                local t0 = PROFILE and os.clock()
                fire(p.events, p.env, e.name, nil, e.args)
                if PROFILE then
                    cost.handlers = cost.handlers + 1
                    cost.handlerSeconds = cost.handlerSeconds + (os.clock() - t0)
                end
            end
        end
    end
end

-- The clock moves by `ms`: every thread that is due runs, in time order,
-- with the events it causes delivered before the next one.
local function advance(ms)
    local target = clock + ms
    local steps = 0
    deliver()
    while true do
        local next
        for _, t in ipairs(threads) do
            if t.wake <= target and (not next or t.wake < next.wake) then next = t end
        end
        if not next then break end
        steps = steps + 1
        if steps > 100000 then report('threads that never wait') break end
        clock = math.max(clock, next.wake)
        local client = PROFILE and next.owner ~= 'server'
        if client then collectgarbage('stop') end
        local kb0 = client and collectgarbage('count')
        local t0 = client and os.clock()
        inTick = client
        local ok, waited = coroutine.resume(next.co)
        inTick = false
        if client then
            -- A client thread's run: the tick (the marker thread too, while it draws).
            cost.ticks = cost.ticks + 1
            cost.tickSeconds = cost.tickSeconds + (os.clock() - t0)
            cost.tickKB = cost.tickKB + (collectgarbage('count') - kb0)
            collectgarbage('restart')
        end
        if not ok then report(waited) end
        if not ok or coroutine.status(next.co) == 'dead' then
            for i, t in ipairs(threads) do if t == next then table.remove(threads, i) break end end
        else
            -- Wait(0) waits one frame (16 ms at 60 frames a second).
            next.wake = clock + ((waited or 0) == 0 and 16 or waited)
        end
        deliver()
    end
    clock = target
end

local function player(id)
    return assert(players[id], 'no player ' .. tostring(id))
end

-- What the test does, one statement a line.
local control = {
    -- A player joins: their client scripts start.
    join = function(id, t)
        t = t or {}
        local at = t.at or { 0, 0, 0 }
        local p = { name = t.name or ('Player ' .. id), pos = vector3(at[1], at[2], at[3]),
            pitch = t.pitch or 0, heading = t.heading or 0, inVehicle = t.inVehicle or false,
            events = handlers(), ui = {}, commands = {}, aces = {}, networkVoice = true, platformVoice = true,
            keys = {}, markers = {}, faces = {}, dicts = {}, dead = false, interior = 0, bucket = 0,
            license = t.license or ('license:player' .. id), generation = 0, model = t.model }
        players[id] = p
        startClient(id)
        deliver()
    end,
    -- A player leaves: their scripts stop, the server hears playerDropped.
    leave = function(id)
        player(id)
        players[id] = nil
        for i = #threads, 1, -1 do if threads[i].owner == id then table.remove(threads, i) end end
        fire(server.events, server.env, 'playerDropped', id, { n = 1, 'Exiting' })
        deliver()
    end,
    move = function(id, x, y, z) player(id).pos = vector3(x, y, z) end,
    -- In a vehicle (of the model named: 'police'; any other by default) or not.
    vehicle = function(id, inside, model) local p = player(id) p.inVehicle = inside p.model = model end,
    -- The player's ped respawns (or streams in again): a new handle, and
    -- every game's face animation of the old ped is gone.
    respawn = function(id)
        local p = player(id)
        p.generation = p.generation + 1
        for _, q in pairs(players) do q.faces[tostring(id)] = nil end
    end,
    camera = function(id, pitch, heading) local p = player(id) p.pitch, p.heading = pitch, heading end,
    wall = function(a, b, between) walls[a .. ':' .. b] = between or nil walls[b .. ':' .. a] = nil end,
    -- A chat command as the player types it: /name arg arg
    command = function(id, line)
        local words = {}
        for w in line:gmatch('%S+') do words[#words + 1] = w end
        local name = table.remove(words, 1)
        local fn = player(id).commands[name]
        if not fn then report('no command ' .. tostring(name)) return end
        run(fn, 0, words, line)
        deliver()
    end,
    -- The player's page calls back into the client script.
    ui = function(id, name, data)
        local fn = player(id).ui[name]
        if not fn then report('no page callback ' .. name) return end
        local answered = false
        run(fn, data, function(reply)
            answered = true
            emit({ player = id, callback = name, reply = reply })
        end)
        if not answered then report('page callback ' .. name .. ' never answered') end
        deliver()
    end,
    -- A network event from a player's client as any client could send it,
    -- whatever its scripts would do.
    send = function(id, name, ...)
        player(id)
        queue[#queue + 1] = { to = 'server', from = id, name = name, args = copy({ n = select('#', ...), ... }) }
        deliver()
    end,
    advance = advance,
    -- The player's own ped is dead (or alive again), inside an interior
    -- (0: outside), in a routing bucket (a dimension of the server).
    dead = function(id, on) player(id).dead = on == true end,
    interior = function(id, n) player(id).interior = n end,
    bucket = function(id, n) player(id).bucket = n end,
    -- A convar as the server's configuration sets it (before a restart).
    -- `how` 'set': seen by the server alone (setr, the default: by the clients too).
    convar = function(name, value, how)
        convars[name] = value
        serverOnly[name] = how == 'set' or nil
        for _, l in ipairs(convarListeners) do
            if name:match(l.pattern) then run(l.handler, name, nil) end
        end
    end,
    -- A command on the server: typed by player `id` (0: the console).
    serverCommand = function(id, line)
        local words = {}
        for w in line:gmatch('%S+') do words[#words + 1] = w end
        local name = table.remove(words, 1)
        local c = server.commands[name]
        if not c then report('no server command ' .. tostring(name)) return end
        if c.restricted and id ~= 0 and not player(id).aces['command.' .. name] then
            emit({ player = id, chat = 'Access denied for command ' .. name .. '.' })
            return
        end
        local env = c.env or server.env
        env.source = id
        run(c.fn, id, words, line)
        env.source = nil
        deliver()
    end,
    -- Another resource calls an export: on the server ('server') or on a
    -- player's client (their server ID); the result comes as {"result":...}.
    call = function(side, name, ...)
        local key = side == 'server' and 'server' or 'client:' .. tostring(side)
        local fn = exported[key] and exported[key][name]
        if not fn then report('no export ' .. name .. ' on ' .. tostring(side)) return end
        server.invoking = 'another-resource'
        local results = table.pack(pcall(fn, ...))
        server.invoking = nil
        if not results[1] then report(results[2]) return end
        -- A second value (what happened, from some exports) comes as "detail".
        emit({ result = results[2] == nil and false or results[2], detail = results[3] })
        deliver()
    end,
    -- The server grants a player a permission (an ace).
    permit = function(id, permission) player(id).aces[permission] = true end,
    -- The server takes a permission away (no event tells the scripts).
    revoke = function(id, permission) player(id).aces[permission] = nil end,
    -- From now on every network event that reaches player `id`'s client is
    -- shown as {"player":N,"received":NAME,"args":[...]}.
    watch = function(id) player(id).watched = true end,
    -- The resource restarts: its stop handlers run, its threads and the
    -- events in flight are gone, and its scripts start afresh, the server's
    -- first, with every player still in the game.
    restart = function()
        local ids = {}
        for id in pairs(players) do ids[#ids + 1] = id end
        table.sort(ids)
        local name = manifest.name or 'qem-voice'
        for _, id in ipairs(ids) do fire(players[id].events, players[id].env, 'onResourceStop', nil, { n = 1, name }) end
        fire(server.events, server.env, 'onResourceStop', nil, { n = 1, name })
        threads = {}
        queue = {}
        server.events = handlers()
        server.commands = {}
        convarListeners = {}
        exported = {}
        startServer()
        for _, id in ipairs(ids) do
            local p = players[id]
            p.events, p.ui, p.commands, p.keys = handlers(), {}, {}, {}
            startClient(id)
        end
        deliver()
    end,
    -- The client scripts' cost since the last profile() (QEM_PROFILE=1):
    -- their threads' runs and handlers, the natives within, the UI messages.
    profile = function()
        local native, nativeKB, calls, byNative = cost.effectSeconds, cost.effectKB, 0, {}
        for name, k in pairs(natives) do
            if k.inTick > 0 then
                calls = calls + k.inTick
                if k.args then
                    local each, kb = perCall(k.fn, k.args)
                    native = native + each * k.inTick
                    nativeKB = nativeKB + kb * k.inTick
                    byNative[name] = { calls = k.inTick, seconds = each * k.inTick }
                else
                    byNative[name] = { calls = k.inTick }
                end
            end
        end
        local uiMessages, uiBytes = cost.uiMessages, cost.uiBytes
        emit({ profile = { ticks = cost.ticks, tickSeconds = cost.tickSeconds, tickNativeSeconds = native,
            tickCalls = calls, callOverhead = countOverhead, handlers = cost.handlers,
            tickKB = cost.tickKB, tickNativeKB = nativeKB,
            handlerSeconds = cost.handlerSeconds, uiMessages = uiMessages, uiBytes = uiBytes,
            sent = sentToClients, byNative = byNative } })
        freshCost()
    end,
    -- What the scripts cannot tell: network events sent to clients so far,
    -- and whether each player's voice chat of the platform is on.
    report = function()
        local out = {}
        for id, p in pairs(players) do
            local keys = {}
            for name, k in pairs(p.keys) do keys[name] = k.key end
            out[tostring(id)] = { platformVoice = p.platformVoice, networkVoice = p.networkVoice, keys = keys,
                markers = p.markers, faces = p.faces }
            p.markers = {}
        end
        emit({ report = { sent = sentToClients, players = out } })
    end,
}
setmetatable(control, { __index = _G })

for line in io.lines() do
    if line:match('%S') then
        local chunk, err = load(line, 'command', 't', control)
        if chunk then run(chunk) else report(err) end
    end
    emit({ done = true })
end

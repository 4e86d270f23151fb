-- velkor.lua: a Wireshark dissector for the Velkor digital I/O modules'
-- protocol on its sixteen TCP ports (FIRST_PORT to LAST_PORT below).
--
-- Every frame is one length byte and that many content bytes; a request
-- opens with a four-letter command code, a reply with a status word. Frames
-- split across TCP segments are reassembled, each payload is decoded,
-- replies are matched to their requests (in order, as the module answers
-- them) with the response time, and expert info marks "_Err" replies (with
-- the module's code) and malformed frames.
--
-- Install: copy this file into Wireshark's personal Lua plugins folder
-- (Help > About Wireshark > Folders: "Personal Lua Plugins", e.g.
-- ~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins\ on
-- Windows), or run  tshark -X lua_script:velkor.lua -r capture.pcap

-- The protocol's words, shapes, codes and status fields.
-- velkor-generated: begin (protocol-gen writes this region from protocol/velkor_protocol.h)
local FIRST_PORT, LAST_PORT = 51936, 51951
local PORT_COUNT = 6
local WORDS = { write_ok = "W_OK", read_ok = "R_OK", error = "_Err" }
-- code = { name, label, success, request shape, reply shape[, field, field label] }
local COMMANDS = {
    RSta = { name = "read_status", label = "read the status", success = "R_OK", request = "empty", reply = "status", reply_bytes = 40 },
    RADI = { name = "read_inputs", label = "read the inputs", success = "R_OK", request = "empty", reply = "levels", reply_bytes = 6 },
    RAWL = { name = "read_latched", label = "read the inputs and latched changes", success = "R_OK", request = "latch", reply = "levels_latched", reply_bytes = 12 },
    ChIO = { name = "configure", label = "configure the lines", success = "W_OK", request = "configure", reply = "count", reply_bytes = 0 },
    WADO = { name = "write_all", label = "write the outputs", success = "W_OK", request = "outputs", reply = "count", reply_bytes = 0 },
    WPDO = { name = "write_masked", label = "write outputs under a mask", success = "W_OK", request = "mask_and_data", reply = "count", reply_bytes = 0 },
    ChIP = { name = "change_ip", label = "change the IP address", success = "W_OK", request = "address", reply = "address", field = "ip", field_label = "IP address", reply_bytes = 0 },
    ChSN = { name = "change_subnet", label = "change the subnet mask", success = "W_OK", request = "address", reply = "address", field = "subnet", field_label = "subnet mask", reply_bytes = 0 },
    ChGW = { name = "change_gateway", label = "change the gateway", success = "W_OK", request = "address", reply = "address", field = "gateway", field_label = "gateway", reply_bytes = 0 },
    ChNW = { name = "change_network", label = "change the network settings", success = "W_OK", request = "network", reply = "network", reply_bytes = 0 },
    Upld = { name = "upload_begin", label = "begin an upload", success = "", request = "upload_begin", reply = "none", reply_bytes = 0 },
    UDat = { name = "upload_data", label = "upload a record", success = "", request = "record", reply = "none", reply_bytes = 0 },
    UFin = { name = "upload_end", label = "end the upload", success = "W_OK", request = "upload_end", reply = "records", reply_bytes = 0 },
}
local ERRORS = {
    [1] = "unknown command code",
    [2] = "malformed request",
    [3] = "value out of range",
    [4] = "odd number of mask and data bytes",
    [32] = "upload data without \"Upld\"",
    [33] = "upload record count differs",
    [34] = "upload checksum mismatch",
    [35] = "upload record is not valid Intel HEX data",
}
local UNKNOWN_CODE = "not a code this version knows"
local STATUS_SIZE, STATUS_LAYOUT = 40, 1
local STATUS_FIELDS = {
    { offset = 0, size = 1, name = "layout", label = "layout version", kind = "number" },
    { offset = 1, size = 2, name = "firmware", label = "firmware", kind = "version" },
    { offset = 3, size = 1, name = "module_index", label = "module index", kind = "number" },
    { offset = 4, size = 4, name = "ip", label = "IP address", kind = "address" },
    { offset = 8, size = 4, name = "subnet", label = "subnet mask", kind = "address" },
    { offset = 12, size = 4, name = "gateway", label = "gateway", kind = "address" },
    { offset = 16, size = 4, name = "uptime_s", label = "uptime", kind = "seconds" },
    { offset = 20, size = 4, name = "requests", label = "requests received", kind = "number" },
    { offset = 24, size = 4, name = "error_replies", label = "\"_Err\" replies", kind = "number" },
    { offset = 28, size = 4, name = "uploads", label = "uploads accepted", kind = "number" },
    { offset = 32, size = 1, name = "connections", label = "connections open", kind = "saturated" },
    { offset = 33, size = 6, name = "directions", label = "directions", kind = "port_bytes" },
    { offset = 39, size = 1, name = "latch_enable", label = "latch enable", kind = "port_bits" },
}
-- velkor-generated: end

local velkor = Proto("velkor", "Velkor I/O module protocol")

local pf = {
    length = ProtoField.uint8("velkor.length", "Length", base.DEC),
    dir = ProtoField.string("velkor.dir", "Direction"),
    command = ProtoField.string("velkor.command", "Command code"),
    status = ProtoField.string("velkor.status", "Status word"),
    summary = ProtoField.string("velkor.summary", "Summary"),
    params = ProtoField.bytes("velkor.params", "Parameters"),
    payload = ProtoField.bytes("velkor.payload", "Payload"),
    inner = ProtoField.uint8("velkor.inner_length", "Inner length", base.DEC),
    latch = ProtoField.uint8("velkor.latch", "Latch byte", base.HEX),
    directions = ProtoField.bytes("velkor.directions", "Directions (bit set: output)", base.SPACE),
    latch_enable = ProtoField.bytes("velkor.latch_enable", "Latch enable (bit p: port p)", base.SPACE),
    outputs = ProtoField.bytes("velkor.outputs", "Outputs", base.SPACE),
    mask = ProtoField.bytes("velkor.mask", "Mask", base.SPACE),
    data = ProtoField.bytes("velkor.data", "Data", base.SPACE),
    line = ProtoField.uint8("velkor.line", "Line", base.DEC),
    ip = ProtoField.ipv4("velkor.ip", "IP address"),
    subnet = ProtoField.ipv4("velkor.subnet", "Subnet mask"),
    gateway = ProtoField.ipv4("velkor.gateway", "Gateway"),
    records = ProtoField.uint32("velkor.records", "Records", base.DEC),
    checksum = ProtoField.uint16("velkor.checksum", "Checksum", base.HEX),
    record = ProtoField.string("velkor.record", "Intel HEX record"),
    code = ProtoField.uint32("velkor.error_code", "Module error code", base.DEC),
    count = ProtoField.uint8("velkor.count", "Count reported", base.DEC),
    levels = ProtoField.bytes("velkor.levels", "Levels (ports 0-5)", base.SPACE),
    latched = ProtoField.bytes("velkor.latched", "Latched changes (ports 0-5)", base.SPACE),
    request_in = ProtoField.framenum("velkor.request_in", "Request in frame", base.NONE),
    answers = ProtoField.string("velkor.answers", "Answers"),
    time = ProtoField.double("velkor.time", "Response time (ms)"),
    unanswered = ProtoField.uint32("velkor.unanswered", "Earlier requests unanswered", base.DEC),
}
-- The status block's fields: velkor.st.<name>, as the table names them.
local function status_field(f)
    local abbr, label = "velkor.st." .. f.name, f.label:sub(1, 1):upper() .. f.label:sub(2)
    if f.kind == "address" then return ProtoField.ipv4(abbr, label)
    elseif f.kind == "version" then return ProtoField.string(abbr, label)
    elseif f.kind == "port_bytes" then return ProtoField.bytes(abbr, label, base.SPACE)
    elseif f.kind == "port_bits" then return ProtoField.uint8(abbr, label, base.HEX)
    elseif f.kind == "seconds" then return ProtoField.uint32(abbr, label .. " (s)", base.DEC)
    elseif f.size == 1 then return ProtoField.uint8(abbr, label, base.DEC)
    else return ProtoField.uint32(abbr, label, base.DEC) end
end
for _, f in ipairs(STATUS_FIELDS) do pf["st_" .. f.name] = status_field(f) end
velkor.fields = pf

local ex = {
    err = ProtoExpert.new("velkor.err", "Module error reply", expert.group.RESPONSE_CODE, expert.severity.WARN),
    malformed = ProtoExpert.new("velkor.malformed", "Malformed Velkor frame", expert.group.MALFORMED,
                                expert.severity.ERROR),
    unexpected = ProtoExpert.new("velkor.unexpected", "Unexpected Velkor frame", expert.group.SEQUENCE,
                                 expert.severity.WARN),
}
velkor.experts = ex

local tcp_stream = Field.new("tcp.stream")

-- Per TCP stream: requests waiting for replies (a queue) and whether an
-- upload is open.
local streams = {}
-- Per frame, keyed on its packet number and its offset in the data it came
-- in: what the first pass found. Later passes (tshark -2) and the GUI's
-- re-dissection of a packet read it back, in whatever order they come.
local seen = {}
-- Per packet: the key of its first frame, which starts the Info column.
local first_in_packet = {}

function velkor.init()
    streams = {}
    seen = {}
    first_in_packet = {}
end

-- A queue of requests waiting for replies: O(1) at both ends, however many
-- wait.
local function queue() return { first = 1, last = 0, items = {} } end
local function queue_push(q, v) q.last = q.last + 1; q.items[q.last] = v end
local function queue_pop(q)
    if q.first > q.last then return nil end
    local v = q.items[q.first]
    q.items[q.first] = nil
    q.first = q.first + 1
    return v
end
local function queue_size(q) return q.last - q.first + 1 end

local band, rshift = bit32.band, bit32.rshift

local function hex(tvb, off, n)
    local t = {}
    for i = 0, n - 1 do t[#t + 1] = string.format("%02X", tvb(off + i, 1):uint()) end
    return table.concat(t, " ")
end

local function dotted(tvb, off)
    return string.format("%d.%d.%d.%d", tvb(off, 1):uint(), tvb(off + 1, 1):uint(), tvb(off + 2, 1):uint(),
                         tvb(off + 3, 1):uint())
end

local function le(tvb, off, n)
    local v = 0
    for i = n - 1, 0, -1 do v = v * 256 + tvb(off + i, 1):uint() end
    return v
end

local function word_text(tvb, off, n)
    local s = {}
    for i = 0, n - 1 do
        local c = tvb(off + i, 1):uint()
        if c >= 0x21 and c <= 0x7E and c ~= 0x5C then s[#s + 1] = string.char(c)
        else s[#s + 1] = string.format("\\x%02X", c) end
    end
    return table.concat(s)
end

local function port_list(bits)
    local parts, first = {}, nil
    for p = 0, 6 do
        local on = p < 6 and band(rshift(bits, p), 1) == 1
        if on and not first then first = p end
        if not on and first then
            parts[#parts + 1] = (p - 1 == first) and tostring(first) or (first .. "-" .. (p - 1))
            first = nil
        end
    end
    return #parts == 0 and "none" or table.concat(parts, ",")
end

local function high_lines(tvb, off, n)
    local t = {}
    for i = 0, n * 8 - 1 do
        if band(rshift(tvb(off + math.floor(i / 8), 1):uint(), i % 8), 1) == 1 then
            if #t == 12 then t[#t + 1] = "..."; break end
            t[#t + 1] = tostring(i)
        end
    end
    return #t == 0 and "none" or table.concat(t, " ")
end

local function plural(n) return n == 1 and "" or "s" end

local function known(code) return COMMANDS[code] ~= nil end
local function meaning(code) return ERRORS[code] or UNKNOWN_CODE end

-- An inner frame at off within [off, stop): its length and start, or nil.
local function inner(tvb, off, stop)
    if off >= stop then return nil end
    local n = tvb(off, 1):uint()
    if off + 1 + n > stop then return nil end
    return n, off + 1
end

local function describe_record(tvb, off, n, tree, d)
    local text = n > 0 and tvb(off, n):string() or ""
    tree:add(pf.record, tvb(off, n), text)
    if n == 0 or text:sub(1, 1) ~= ":" then
        d.warn[#d.warn + 1] = "record does not begin with ':'"
        return "record (not Intel HEX)"
    end
    local bytes = {}
    for i = 2, #text - 1, 2 do
        local v = tonumber(text:sub(i, i + 1), 16)
        if not v or not text:sub(i, i + 1):match("^%x%x$") then
            d.warn[#d.warn + 1] = "record holds a character that is not a hex digit"
            return "record (not Intel HEX)"
        end
        bytes[#bytes + 1] = v
    end
    if (#text - 1) % 2 ~= 0 or #bytes < 5 then
        d.warn[#d.warn + 1] = "record is not whole bytes of count, address, type and checksum"
        return "record (not Intel HEX)"
    end
    local count, address, rtype = bytes[1], bytes[2] * 256 + bytes[3], bytes[4]
    local sum = 0
    for _, v in ipairs(bytes) do sum = (sum + v) % 256 end
    if count + 5 ~= #bytes then
        d.warn[#d.warn + 1] = string.format("record's byte count %d does not match its %d data bytes", count, #bytes - 5)
    elseif rtype ~= 0 then
        d.warn[#d.warn + 1] = string.format("record type %02X is not data", rtype)
    elseif sum ~= 0 then
        d.warn[#d.warn + 1] = "record checksum is wrong"
    end
    return string.format("record of %d byte%s at %04X", count, plural(count), address)
end

-- A request's content (after the length byte): summary, fields, problems.
local function decode_request(tvb, tree, d)
    local len = tvb:len()
    local n = len - 1
    if n < 4 then
        d.word = n > 0 and word_text(tvb, 1, n) or ""
        d.summary = string.format("%d content byte%s: %s", n, plural(n), hex(tvb, 1, n))
        d.bad[#d.bad + 1] = "too short for a command code"
        return
    end
    local code = tvb(1, 4):string()
    d.word = word_text(tvb, 1, 4)
    d.code = code
    tree:add(pf.command, tvb(1, 4), d.word)
    local p, stop = 5, len
    local np = stop - p
    if np > 0 then tree:add(pf.params, tvb(p, np)) end
    local function leftover(at)
        if at < stop then d.bad[#d.bad + 1] = string.format("%d bytes left over after the parameters", stop - at) end
    end
    local function no_params()
        if np > 0 then d.bad[#d.bad + 1] = string.format("%d unexpected parameter bytes", np) end
    end
    local c = COMMANDS[code]
    if not c then
        d.summary = string.format("unknown command code, %d parameter byte%s", np, plural(np))
        if np > 0 then d.summary = d.summary .. ": " .. hex(tvb, p, math.min(np, 24)) .. (np > 24 and " ..." or "") end
        d.warn[#d.warn + 1] = "unknown command code"
        return
    end
    -- The command's label stands alone when its parameters do not add up.
    d.summary = c.label
    local shape = c.request
    if shape == "empty" then
        no_params()
    elseif shape == "latch" then
        local a, at = inner(tvb, p, stop)
        if not a or a ~= 1 then
            d.bad[#d.bad + 1] = "latch byte is not one byte in an inner frame"
        else
            local v = tvb(at, 1):uint()
            tree:add(pf.latch, tvb(at, 1))
            d.summary = string.format("%s, latch %02X (%s)", c.label, v, v ~= 0 and "clears them" or "keeps them")
            leftover(at + 1)
        end
    elseif shape == "configure" then
        local a, at = inner(tvb, p, stop)
        local b, bt
        if a then b, bt = inner(tvb, at + a, stop) end
        if not a or not b then
            d.bad[#d.bad + 1] = "inner length byte promises more bytes than follow"
        else
            if a > 0 then tree:add(pf.directions, tvb(at, a)) end
            if b > 0 then tree:add(pf.latch_enable, tvb(bt, b)) end
            d.summary = string.format("configure %d port%s: directions %s, latch enable %s (ports %s)", a, plural(a),
                                      hex(tvb, at, a), hex(tvb, bt, b), b == 0 and "none" or port_list(tvb(bt, 1):uint()))
            local want = math.floor((a + 7) / 8)
            if b ~= want then
                d.bad[#d.bad + 1] = string.format("%d port-bit bytes for %d ports (expected %d)", b, a, want)
            end
            leftover(bt + b)
        end
    elseif shape == "outputs" then
        local a, at = inner(tvb, p, stop)
        if not a then
            d.bad[#d.bad + 1] = "inner length byte promises more bytes than follow"
        else
            if a > 0 then tree:add(pf.outputs, tvb(at, a)) end
            d.summary = string.format("%s of %d port%s: %s", c.label, a, plural(a), hex(tvb, at, a))
            leftover(at + a)
        end
    elseif shape == "mask_and_data" then
        local a, at = inner(tvb, p, stop)
        if not a then
            d.bad[#d.bad + 1] = "inner length byte promises more bytes than follow"
        elseif a % 2 ~= 0 then
            d.summary = c.label .. ": " .. hex(tvb, at, a)
            d.bad[#d.bad + 1] = string.format("odd number of mask and data bytes (%d)", a)
        else
            local m = a / 2
            local mhex, dhex = hex(tvb, at, m), hex(tvb, at + m, m)
            if m > 0 then
                tree:add(pf.mask, tvb(at, m))
                tree:add(pf.data, tvb(at + m, m))
            end
            local line, bits = -1, 0
            for i = 0, m * 8 - 1 do
                if band(rshift(tvb(at + math.floor(i / 8), 1):uint(), i % 8), 1) == 1 then bits = bits + 1; line = i end
            end
            if bits == 1 then
                local on = band(rshift(tvb(at + m + math.floor(line / 8), 1):uint(), line % 8), 1) == 1
                tree:add(pf.line, line)
                d.summary = string.format("line %d %s (mask %s, data %s)", line, on and "on" or "off", mhex, dhex)
            else
                d.summary = string.format("%s: mask %s, data %s", c.label, mhex, dhex)
            end
            leftover(at + a)
        end
    elseif shape == "address" then
        if np ~= 4 then
            d.bad[#d.bad + 1] = string.format("%d address bytes (expected 4)", np)
        else
            tree:add(pf[c.field], tvb(p, 4))
            d.summary = string.format("%s to %s", c.label, dotted(tvb, p))
        end
    elseif shape == "network" then
        if np ~= 12 then
            d.bad[#d.bad + 1] = string.format("%d address bytes (expected 12)", np)
        else
            tree:add(pf.ip, tvb(p, 4))
            tree:add(pf.subnet, tvb(p + 4, 4))
            tree:add(pf.gateway, tvb(p + 8, 4))
            d.summary = string.format("%s: ip %s, subnet %s, gateway %s", c.label, dotted(tvb, p),
                                      dotted(tvb, p + 4), dotted(tvb, p + 8))
        end
    elseif shape == "upload_begin" then
        if np ~= 6 then
            d.bad[#d.bad + 1] = string.format(
                "%d parameter bytes (expected a 4-byte count and a 2-byte checksum)", np)
        else
            local count = le(tvb, p, 4)
            tree:add_le(pf.records, tvb(p, 4))
            tree:add_le(pf.checksum, tvb(p + 4, 2))
            d.summary = string.format("%s of %d record%s, checksum %04X", c.label, count, plural(count),
                                      le(tvb, p + 4, 2))
        end
    elseif shape == "record" then
        d.summary = "upload " .. describe_record(tvb, p, np, tree, d)
    elseif shape == "upload_end" then
        if np ~= 2 or tvb(p, 1):uint() ~= 0 or tvb(p + 1, 1):uint() ~= 0 then
            d.bad[#d.bad + 1] = string.format("parameters %s (expected 00 00)", hex(tvb, p, np))
        end
    end
end

local function decode_status_block(tvb, at, n, tree, d)
    if n < STATUS_SIZE or tvb(at, 1):uint() ~= STATUS_LAYOUT then
        d.summary = string.format("status, %d bytes: %s", n, hex(tvb, at, math.min(n, 16))) .. (n > 16 and " ..." or "")
        return
    end
    local st = tree:add(velkor, tvb(at, STATUS_SIZE), "Status block")
    st:set_text("Status block")
    -- Every field of the table, as its kind reads; v: the field's text by name.
    local v = {}
    for _, f in ipairs(STATUS_FIELDS) do
        local r = tvb(at + f.offset, f.size)
        if f.kind == "version" then
            v[f.name] = string.format("%d.%d", tvb(at + f.offset, 1):uint(), tvb(at + f.offset + 1, 1):uint())
            st:add(pf["st_" .. f.name], r, v[f.name])
        elseif f.kind == "address" then
            v[f.name] = dotted(tvb, at + f.offset)
            st:add(pf["st_" .. f.name], r)
        elseif f.kind == "port_bytes" then
            v[f.name] = hex(tvb, at + f.offset, f.size)
            st:add(pf["st_" .. f.name], r)
        elseif f.kind == "port_bits" then
            v[f.name] = port_list(tvb(at + f.offset, 1):uint())
            st:add(pf["st_" .. f.name], r)
        else
            v[f.name] = string.format("%d", le(tvb, at + f.offset, f.size))
            if f.size > 1 then st:add_le(pf["st_" .. f.name], r) else st:add(pf["st_" .. f.name], r) end
        end
    end
    d.summary = string.format("status: module %s, firmware %s, ip %s/%s gw %s, up %s s, %s requests, %s errors, "
                              .. "%s uploads, %s connections, directions %s, latch %s",
                              v.module_index, v.firmware, v.ip, v.subnet, v.gateway, v.uptime_s, v.requests,
                              v.error_replies, v.uploads, v.connections, v.directions, v.latch_enable)
end

-- A reply's content; req is the command code it answers, if known.
local function decode_reply(tvb, tree, d, req)
    local len = tvb:len()
    local n = len - 1
    if n < 4 then
        d.word = n > 0 and word_text(tvb, 1, n) or ""
        d.summary = string.format("%d content byte%s: %s", n, plural(n), hex(tvb, 1, n))
        d.bad[#d.bad + 1] = "too short for a status word"
        return
    end
    local w = tvb(1, 4):string()
    d.word = word_text(tvb, 1, 4)
    tree:add(pf.status, tvb(1, 4), d.word)
    local p, stop = 5, len
    local np = stop - p
    if np > 0 then tree:add(pf.payload, tvb(p, np)) end
    req = req or ""
    local c = COMMANDS[req]
    local shape = c and c.reply or "none"
    if w == WORDS.error then
        local code = le(tvb, p, math.min(np, 4))
        if np > 0 then tree:add_le(pf.code, tvb(p, math.min(np, 4)), code) else tree:add(pf.code, code) end
        d.code_err = code
        d.summary = string.format("module error %d (%s)", code, meaning(code))
        if np ~= 4 then d.bad[#d.bad + 1] = string.format("%d code bytes (expected 4)", np) end
        return
    end
    if w == WORDS.read_ok then
        local a, at = inner(tvb, p, stop)
        if not a then
            d.summary = "read reply, payload " .. hex(tvb, p, np)
            d.bad[#d.bad + 1] = np == 0 and "no data count" or "data count promises more bytes than follow"
            a, at = math.max(np - 1, 0), p + 1
        else
            tree:add(pf.inner, tvb(p, 1))
            if at + a < stop then d.bad[#d.bad + 1] = string.format("%d bytes after the data", stop - at - a) end
        end
        if shape == "status" then
            decode_status_block(tvb, at, a, tree, d)
        elseif shape == "levels" or shape == "levels_latched" then
            local nl = math.min(a, PORT_COUNT)
            if nl > 0 then tree:add(pf.levels, tvb(at, nl)) end
            d.summary = string.format("levels %s (high: %s)", hex(tvb, at, nl), high_lines(tvb, at, nl))
            if shape == "levels_latched" then
                if a > nl then tree:add(pf.latched, tvb(at + nl, a - nl)) end
                d.summary = d.summary .. string.format(", latched %s (changed: %s)", hex(tvb, at + nl, a - nl),
                                                       high_lines(tvb, at + nl, a - nl))
            end
            local want = c.reply_bytes
            if a ~= want then d.warn[#d.warn + 1] = string.format("%d data bytes where %s answers %d", a, req, want) end
        else
            d.summary = string.format("read reply, %d data bytes: %s", a, hex(tvb, at, math.min(a, 24)))
                        .. (a > 24 and " ..." or "")
        end
        if c and c.success == WORDS.write_ok then
            d.warn[#d.warn + 1] = string.format("\"%s\" answers %s, a write (expected \"%s\")", WORDS.read_ok, req,
                                                WORDS.write_ok)
        end
        return
    end
    if w == WORDS.write_ok then
        if shape == "address" then
            if np == 4 then
                tree:add(pf[c.field], tvb(p, 4))
                d.summary = "done: " .. dotted(tvb, p)
            else
                d.summary = "done, payload " .. hex(tvb, p, np)
            end
        elseif shape == "network" then
            d.summary = np == 12 and string.format("done: ip %s, subnet %s, gateway %s", dotted(tvb, p),
                                                   dotted(tvb, p + 4), dotted(tvb, p + 8))
                        or "done, payload " .. hex(tvb, p, np)
        elseif shape == "records" then
            local count = le(tvb, p, math.min(np, 4))
            if np > 0 then tree:add_le(pf.records, tvb(p, math.min(np, 4)), count) end
            d.summary = string.format("upload accepted: %d record%s", count, plural(count))
        elseif np > 0 then
            tree:add(pf.count, tvb(p, 1))
            d.summary = string.format("done, module reports %d", tvb(p, 1):uint())
            if np > 1 then d.summary = d.summary .. ", then " .. hex(tvb, p + 1, np - 1) end
        else
            d.summary = "done"
        end
        if c and c.success == WORDS.read_ok then
            d.warn[#d.warn + 1] = string.format("\"%s\" answers %s, a read (expected \"%s\")", WORDS.write_ok, req,
                                                WORDS.read_ok)
        end
        return
    end
    d.summary = "payload " .. hex(tvb, p, math.min(np, 24)) .. (np > 24 and " ..." or "")
    d.bad[#d.bad + 1] = "\"" .. d.word .. "\" is not a status word"
end

local function dissect_frame(tvb, pinfo, root)
    local len = tvb:len()
    local to_module = pinfo.dst_port >= FIRST_PORT and pinfo.dst_port <= LAST_PORT
    local tree = root:add(velkor, tvb(0, len))
    tree:add(pf.length, tvb(0, 1))
    tree:add(pf.dir, to_module and "request" or "reply")

    -- A packet may hold several frames, and a frame reassembled from several
    -- segments comes at offset 0 of data of its own.
    local key = pinfo.number .. ":" .. tvb:offset()
    if not first_in_packet[pinfo.number] then first_in_packet[pinfo.number] = key end
    local stream = tcp_stream() and tcp_stream().value or 0
    local s = streams[stream]
    if not s then
        s = { pending = queue(), upload = false }
        streams[stream] = s
    end
    local d = { bad = {}, warn = {}, summary = "" }
    local info = seen[key]
    if len == 1 then
        d.summary = "zero-length frame (ignored)"
        d.word = ""
    elseif to_module then
        decode_request(tvb, tree, d)
        if not pinfo.visited and not info then
            local code = d.code or ""
            local np = len - 5
            local expects = true
            local shape = COMMANDS[code] and COMMANDS[code].request
            if shape == "upload_begin" and np == 6 then s.upload = true; expects = false
            elseif shape == "record" and s.upload then expects = false
            elseif shape == "upload_end" then s.upload = false end
            info = { unanswered = queue_size(s.pending) }
            if expects then
                queue_push(s.pending, { code = known(code) and code or d.word, frame = pinfo.number,
                                        time = pinfo.abs_ts })
            end
            seen[key] = info
        end
        if info and info.unanswered > 0 then
            tree:add(pf.unanswered, info.unanswered)
            d.warn[#d.warn + 1] = string.format("%d earlier request%s still unanswered", info.unanswered,
                                                plural(info.unanswered))
        end
    else
        if not pinfo.visited and not info then
            local req = queue_pop(s.pending)
            info = req and { code = req.code, frame = req.frame,
                             -- Milliseconds to the microsecond: the capture's clock is no finer.
                             ms = math.floor((pinfo.abs_ts - req.time) * 1e6 + 0.5) / 1000 } or {}
            seen[key] = info
        end
        info = info or {}
        decode_reply(tvb, tree, d, known(info.code or "") and info.code or nil)
        if info.code then
            tree:add(pf.answers, info.code)
            tree:add(pf.request_in, info.frame)
            tree:add(pf.time, info.ms)
        else
            d.warn[#d.warn + 1] = "no request outstanding"
        end
    end

    tree:add(pf.summary, d.summary)
    local label = d.word ~= "" and (d.word .. " ") or ""
    tree:append_text(string.format(", %s%s", label, d.summary))
    if d.code_err then
        tree:add_proto_expert_info(ex.err, string.format("\"%s\" %d: %s", WORDS.error, d.code_err, meaning(d.code_err)))
    end
    for _, why in ipairs(d.bad) do tree:add_proto_expert_info(ex.malformed, "Malformed: " .. why) end
    for _, why in ipairs(d.warn) do tree:add_proto_expert_info(ex.unexpected, why) end

    local col = tostring(pinfo.cols.info)
    local entry = (to_module and "> " or "< ") .. label .. d.summary
    if first_in_packet[pinfo.number] == key or col == "" then pinfo.cols.info:set(entry)
    else pinfo.cols.info:append(" | " .. entry) end
    return len
end

local function frame_length(tvb, pinfo, offset)
    return tvb(offset, 1):uint() + 1
end

function velkor.dissector(tvb, pinfo, tree)
    if tvb:len() == 0 then return 0 end
    pinfo.cols.protocol = "VELKOR"
    dissect_tcp_pdus(tvb, tree, 1, frame_length, dissect_frame)
    return tvb:len()
end

local tcp_port = DissectorTable.get("tcp.port")
for port = FIRST_PORT, LAST_PORT do tcp_port:add(port, velkor) end

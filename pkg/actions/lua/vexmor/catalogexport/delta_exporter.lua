--[[ Delta Lake log export.

For each table descriptor named by the caller: read the table's whole log at the hook's commit with
a "formats" Delta client, replace the path of every add, remove and cdc action (and of every
deletion vector) with the physical address of the object, and write the log, renumbered from
version 0, under the repository's export prefix, so that engines outside the repository read the
table's data where the repository keeps it.
]]
local vexmor = require("vexmor")
local pathlib = require("path")
local json = require("encoding/json")
local strings = require("strings")
local url = require("net/url")
local z85 = require("encoding/z85enc")
local utils = require("vexmor/catalogexport/internal")
local extractor = require("vexmor/catalogexport/table_extractor")

local function descriptor_path(table_descriptors_path, name)
    if not strings.has_suffix(name, ".yaml") then
        name = name .. ".yaml"
    end
    return pathlib.join("/", table_descriptors_path, name)
end

-- The object's physical address as an absolute URL: scheme, host and path only, escaped by the
-- URL builder, then changed by the caller's transformer when there is one.
local function physical_url(stat_body, path_transformer)
    local stats = json.unmarshal(stat_body)
    local u = url.parse(stats.physical_address)
    local physical = url.build_url(u.scheme, u.host, u.path)
    if path_transformer ~= nil then
        physical = path_transformer(physical)
    end
    return physical
end

local function stat_failure(code, path)
    error("failed stat_object with code: " .. code .. ", and path: " .. path)
end

-- Points a deletion vector of a file action at its file's physical address. data_path is the
-- data file's path in the repository, physical_path its rewritten path.
local function resolve_deletion_vector(kind, dv, repo, commit_id, table_path, data_path, physical_path, path_transformer)
    local storage_type = dv.storageType
    local dv_path
    if storage_type == "i" then
        return
    elseif storage_type == "p" then
        dv_path = pathlib.join("/", table_path, dv.pathOrInlineDv)
    elseif storage_type == "u" then
        local uuid, prefix = z85.decode_uuid(dv.pathOrInlineDv)
        local name = "deletion_vector_" .. uuid .. ".bin"
        if prefix ~= "" then
            name = pathlib.join("/", prefix, name)
        end
        dv_path = pathlib.join("/", table_path, name)
    else
        error(string.format("unknown deletion vector storageType=%s on file %s", tostring(storage_type), physical_path))
    end
    local code, content = vexmor.stat_object(repo, commit_id, dv_path)
    if code == 200 then
        dv.storageType = "p"
        dv.pathOrInlineDv = physical_url(content, path_transformer)
    elseif code == 404 then
        -- Without its vector the rows it deletes would read as live in the exported table. A removed
        -- file's vector may have been vacuumed with it, and then stays as the source log has it.
        if kind == "add" then
            error("deletion vector " .. dv_path .. " of data file " .. data_path .. " was not found")
        end
    else
        stat_failure(code, dv_path)
    end
end

-- The file action of a decoded log line and its kind, or nil.
local function file_action(entry)
    for _, kind in ipairs({"add", "remove", "cdc"}) do
        local a = entry[kind]
        if a ~= nil and a.path ~= nil then
            return kind, a
        end
    end
    return nil
end

-- A null partition value is not an absent one, but encoding/json reads a JSON null as nil, which
-- would drop its key from the line written again. A line that holds nulls is read with each null
-- turned into a placeholder string that no string of the line can equal: n NUL characters, which
-- JSON writes only as n times "\u0000", n more than any such run in the line. The placeholders
-- under the file action's "partitionValues" are written back as null; every other one is dropped
-- as the JSON module drops a null (a null map of partition values included), and a line without
-- a file action's partition values is read as it is.
local null_escape = "\\u0000"

-- The line with every null outside its strings replaced by the quoted placeholder, and the
-- placeholder; nil when the line holds no null.
local function with_null_placeholders(text)
    if not text:find("null", 1, true) then
        return nil
    end
    local n = 1
    while text:find(string.rep(null_escape, n), 1, true) do
        n = n + 1
    end
    local quoted = '"' .. string.rep(null_escape, n) .. '"'
    local pieces = {}
    local from, pos, replaced = 1, 1, 0
    while true do
        local at = text:find('[n"]', pos)
        if at == nil then
            break
        end
        if text:sub(at, at) == '"' then
            -- Skip the string: its end is the first quote that no backslash escapes.
            pos = at + 1
            while true do
                local stop = text:find('["\\]', pos)
                if stop == nil then
                    return nil  -- not JSON: the decoder reports it
                end
                if text:sub(stop, stop) == '"' then
                    pos = stop + 1
                    break
                end
                pos = stop + 2
            end
        else
            -- Outside strings an "n" only begins null.
            pieces[#pieces + 1] = text:sub(from, at - 1)
            pieces[#pieces + 1] = quoted
            replaced = replaced + 1
            pos = at + 4
            from = pos
        end
    end
    if replaced == 0 then
        return nil
    end
    pieces[#pieces + 1] = text:sub(from)
    return table.concat(pieces), string.rep("\0", n), quoted
end

-- Drops every placeholder of t except the values of keep; returns how many were kept.
local function drop_placeholders(t, placeholder, keep)
    local kept = 0
    for k, v in pairs(t) do
        if v == placeholder then
            if t == keep then
                kept = kept + 1
            else
                t[k] = nil
            end
        elseif type(v) == "table" then
            kept = kept + drop_placeholders(v, placeholder, keep)
        end
    end
    return kept
end

-- The decoded line and a function that encodes it again, nulls of partition values kept.
local function decode_line(text)
    local marked, placeholder, quoted = with_null_placeholders(text)
    if marked == nil then
        return json.unmarshal(text), json.marshal
    end
    local entry = json.unmarshal(marked)
    local keep
    for _, kind in ipairs({"add", "remove", "cdc"}) do
        local a = type(entry) == "table" and entry[kind] or nil
        if type(a) == "table" and type(a.partitionValues) == "table" then
            keep = a.partitionValues
            break
        end
    end
    if keep == nil then
        -- No partition values to keep nulls in: the line is read as any other.
        return json.unmarshal(text), json.marshal
    end
    local kept = drop_placeholders(entry, placeholder, keep)
    return entry, function(e)
        local out = json.marshal(e)
        if kept == 0 then
            return out
        end
        local restored, count = out:gsub(quoted, "null")
        -- Only the kept placeholders can be written as that string; anything else is a fault here.
        if count ~= kept then
            error("null partition values could not be written back: " .. count .. " of " .. kept .. " found")
        end
        return restored
    end
end

-- The table's log with physical paths: a list of {key, content}, one per version in ascending
-- order of the source versions, numbered from 0.
local function rewrite_log(table_log, repo, commit_id, table_path, path_transformer)
    local export_log = {}
    local not_found = {}
    for _, version in ipairs(utils.sortedKeys(table_log)) do
        local lines = {}
        for _, text in ipairs(table_log[version]) do
            local entry, encode = decode_line(text)
            local kind, a = file_action(entry)
            if kind ~= nil then
                local full_path = pathlib.join("/", table_path, url.query_unescape(a.path))
                local code, content = vexmor.stat_object(repo, commit_id, full_path)
                if code == 200 then
                    a.path = physical_url(content, path_transformer)
                    if kind ~= "cdc" and a.deletionVector ~= nil then
                        resolve_deletion_vector(kind, a.deletionVector, repo, commit_id, table_path, full_path, a.path,
                            path_transformer)
                    end
                elseif code == 404 then
                    -- A removed file may be vacuumed; an added one must exist, unless a later action
                    -- removes it again.
                    if kind == "add" then
                        not_found[full_path] = true
                    else
                        not_found[full_path] = nil
                    end
                else
                    stat_failure(code, full_path)
                end
            end
            lines[#lines + 1] = encode(entry)
        end
        export_log[#export_log + 1] = {
            key = string.format("%020d.json", #export_log),
            content = table.concat(lines),
        }
    end
    local missing = utils.sortedKeys(not_found)
    if #missing > 0 then
        local message = "The following objects were not found: "
        for _, p in ipairs(missing) do
            print(p)
            message = message .. " " .. p
        end
        error(message)
    end
    return export_log
end

--[[
    action: the hook's action table (repository_id, commit_id, storage_namespace, event_type and
        branch_id or tag_id are read)
    table_def_names: descriptor names, with or without ".yaml"
    write_object: function(bucket, key, data) that stores one object
    delta_client: a client of the "formats" module's delta_client
    table_descriptors_path: the directory of the descriptors in the repository
    path_transformer: optional function(path) applied to every physical path written into the log
        and to the export location returned
    Returns, for each name as given, {path = the export location, metadata = the table's metadata}.
]]
local function export_delta_log(action, table_def_names, write_object, delta_client, table_descriptors_path,
                                path_transformer)
    local repo = action.repository_id
    local commit_id = action.commit_id
    if commit_id == nil or commit_id == "" then
        error("missing commit id")
    end
    local ns = action.storage_namespace
    if ns == nil or ns == "" then
        error("failed getting storage namespace for repo " .. tostring(repo))
    end
    local response = {}
    for _, name in ipairs(table_def_names) do
        local descriptor = extractor.get_table_descriptor(vexmor, repo, commit_id,
            descriptor_path(table_descriptors_path, name))
        local table_path = descriptor.path
        if table_path == nil then
            error("table path is required to proceed with Delta catalog export")
        end
        local table_name = descriptor.name
        if table_name == nil then
            error("table name is required to proceed with Delta catalog export")
        end
        -- The location is settled before anything is read, so that a descriptor that cannot be
        -- exported costs no reads.
        local location = utils.export_table_location(utils.get_storage_uri_prefix(ns, commit_id, action), table_name,
            descriptor.schema)
        local storage = utils.parse_storage_uri(pathlib.join("/", location, "_delta_log"))

        local table_log, metadata = delta_client.get_table(repo, commit_id, table_path)
        local export_log = rewrite_log(table_log, repo, commit_id, table_path, path_transformer)
        for _, entry in ipairs(export_log) do
            write_object(storage.bucket, storage.key .. "/" .. entry.key, entry.content)
        end
        if path_transformer ~= nil then
            location = path_transformer(location)
        end
        response[name] = {path = location, metadata = metadata}
    end
    return response
end

-- The names of table_def_names whose table has an object that differs between ref and compare_ref;
-- descriptors are read at compare_ref.
local function changed_table_defs(table_def_names, table_descriptors_path, repository_id, ref, compare_ref)
    local names = {}  -- in order of first appearance
    local paths = {}  -- name -> table path, or false for a descriptor without one
    for _, name in ipairs(table_def_names) do
        if paths[name] == nil then
            local descriptor = extractor.get_table_descriptor(vexmor, repository_id, compare_ref,
                descriptor_path(table_descriptors_path, name))
            names[#names + 1] = name
            paths[name] = descriptor.path or false
        end
    end
    local result = {}
    local inserted = {}
    local after = ""
    local offsets_seen = {[after] = true}
    while true do
        local code, resp = vexmor.diff_refs(repository_id, ref, compare_ref, after)
        if code ~= 200 then
            error("Failed to perform diff_refs with status: " .. code .. " ref: " .. ref .. " compare_ref: " ..
                compare_ref .. " after: " .. after)
        end
        local dirs = {}
        for _, d in ipairs(resp.results or {}) do
            dirs[pathlib.extract_dir_name(d.path)] = true
        end
        for _, name in ipairs(names) do
            local table_path = paths[name]
            if table_path then
                print("table_descriptor.path", table_path)
                if not inserted[name] then
                    for dir in pairs(dirs) do
                        if dir == table_path or strings.has_prefix(dir, table_path .. "/") then
                            inserted[name] = true
                            result[#result + 1] = name
                            print("  (inserted)")
                            break
                        end
                    end
                end
            else
                print("  (skipped nil path)")
            end
        end
        local pagination = resp.pagination
        if pagination == nil or not pagination.has_more then
            break
        end
        -- An offset asked for already would page through the same results again, forever.
        local next_offset = pagination.next_offset
        if type(next_offset) ~= "string" or offsets_seen[next_offset] then
            error("diff_refs pagination does not advance: next_offset " .. tostring(next_offset) .. " after: " ..
                after .. " ref: " .. ref .. " compare_ref: " .. compare_ref)
        end
        after = next_offset
        offsets_seen[after] = true
    end
    return result
end

return {
    export_delta_log = export_delta_log,
    changed_table_defs = changed_table_defs,
}

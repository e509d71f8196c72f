-- Helpers shared by the catalog exporters: paging through the product API, the reference and
-- export prefix of a hook event, storage URIs, and the checks that keep what a table descriptor
-- names inside the export location.
local url = require("net/url")
local pathlib = require("path")

local DEFAULT_SHORT_DIGEST_LEN = 6
local DEFAULT_PAGE_SIZE = 30
local EXPORT_DIRECTORY = "_vexmor/exported/"

-- The metatable is copied as well, so a table marked as an array stays one. No cycles.
local function deepcopy(orig)
    if type(orig) ~= "table" then
        return orig
    end
    local copy = {}
    for key, value in next, orig, nil do
        copy[deepcopy(key)] = deepcopy(value)
    end
    setmetatable(copy, deepcopy(getmetatable(orig)))
    return copy
end

local function short_digest(digest, len)
    return digest:sub(1, len or DEFAULT_SHORT_DIGEST_LEN)
end

-- An iterator over the pages of a paginated call: each step returns one page's results, and nil
-- after the page that says there is no more. api_call(offset) returns a status and the answer.
local function vexmor_paginiated_api(api_call, after)
    local next_offset = after
    local has_more = true
    return function()
        if not has_more then
            return nil
        end
        local code, resp = api_call(next_offset)
        if type(code) ~= "number" or code < 200 or code >= 300 then
            error("vexmor: api return non-2xx" .. tostring(code))
        end
        if type(resp) ~= "table" or type(resp.pagination) ~= "table" or type(resp.results) ~= "table" then
            error("vexmor: api answer without results and pagination")
        end
        local offset = resp.pagination.next_offset
        has_more = resp.pagination.has_more == true
        -- A page that says there is more but does not move on would be fetched forever.
        if has_more and (type(offset) ~= "string" or offset == next_offset) then
            error("vexmor: api answer has more pages but no new offset")
        end
        next_offset = offset
        return resp.results
    end
end

-- The optional arguments go out as strings: the client takes an explicit nil as a wrong type.
local function vexmor_object_pager(client, repo_id, commit_id, after, prefix, delimiter, page_size)
    return vexmor_paginiated_api(function(next_offset)
        return client.list_objects(repo_id, commit_id, next_offset or "", prefix or "", delimiter or "",
            page_size or DEFAULT_PAGE_SIZE)
    end, after or "")
end

local TAG_EVENTS = {["pre-create-tag"] = true, ["post-create-tag"] = true}
local BRANCH_EVENTS = {
    ["pre-create-branch"] = true, ["post-create-branch"] = true, ["post-commit"] = true, ["post-merge"] = true,
}

local function ref_from_branch_or_tag(action_info)
    local event = action_info.event_type
    if TAG_EVENTS[event] then
        return action_info.tag_id
    elseif BRANCH_EVENTS[event] then
        return action_info.branch_id
    end
    error("unsupported event type: " .. tostring(event))
end

local function parse_storage_uri(uri)
    local u = url.parse(uri)
    local key = u.path
    if key:sub(1, 1) == "/" then
        key = key:sub(2)
    end
    return {protocol = u.scheme, bucket = u.host, key = key}
end

local function refuse(what, value, why)
    error(string.format("invalid table descriptor: %s %q %s", what, value, why))
end

-- A name placed in the export location: relative, and every "/"-separated level neither empty nor
-- "." or "..", so that nothing it names lies outside the directory it is joined to. Without
-- allow_slash it must be a single level. Values that are not strings are returned as they are:
-- the callers' joins and checks report them.
local function check_export_path(what, value, allow_slash)
    if type(value) ~= "string" then
        return value
    end
    if value:sub(1, 1) == "/" then
        refuse(what, value, "must be a relative path")
    end
    if not allow_slash and value:find("/", 1, true) then
        refuse(what, value, "must be a single path level")
    end
    for level in (value .. "/"):gmatch("([^/]*)/") do
        if level == "" or level == "." or level == ".." then
            refuse(what, value, "leaves the export location")
        end
    end
    return value
end

-- The export prefix of an event: base, the export directory, the event's branch or tag and the
-- commit's short digest, ending with "/".
local function get_storage_uri_prefix(storage_ns, commit_id, action_info)
    local ref = check_export_path("ref", ref_from_branch_or_tag(action_info), true)
    local digest = check_export_path("commit", short_digest(commit_id), false)
    return pathlib.join("/", storage_ns, string.format("%s%s/%s/", EXPORT_DIRECTORY, ref, digest))
end

-- Where a table is exported below an export prefix: the schema level when there is one (nil or ""
-- means none), then the table's name, which may hold "/" to go deeper but never climb out.
local function export_table_location(prefix, name, schema)
    check_export_path("table name", name, true)
    if schema == nil or schema == "" then
        return pathlib.join("/", prefix, name)
    end
    check_export_path("schema", schema, false)
    return pathlib.join("/", prefix, schema, name)
end

local function sortedKeys(query, sortFunction)
    local keys = {}
    for key in pairs(query) do
        keys[#keys + 1] = key
    end
    table.sort(keys, sortFunction)
    return keys
end

return {
    DEFAULT_SHORT_DIGEST_LEN = DEFAULT_SHORT_DIGEST_LEN,
    deepcopy = deepcopy,
    short_digest = short_digest,
    vexmor_paginiated_api = vexmor_paginiated_api,
    vexmor_object_pager = vexmor_object_pager,
    ref_from_branch_or_tag = ref_from_branch_or_tag,
    parse_storage_uri = parse_storage_uri,
    get_storage_uri_prefix = get_storage_uri_prefix,
    check_export_path = check_export_path,
    export_table_location = export_table_location,
    sortedKeys = sortedKeys,
}

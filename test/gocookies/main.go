// Issues login cookies the way a Go login service does: session values gob-encoded with the claims
// type registered by name, signed in Go's common secure-cookie form (standard library only). The
// end-to-end tests of the registry read them; the registry must open every "ok-" cookie and refuse
// every "bad-" one.
//
// Usage: gocookies -secret S -sub-internal NAME [-now UNIX] [-corpus DIR]
// Prints one line per cookie: label, cookie name, value.
//
// Or: gocookies -secret S -read NAME VALUE
// Opens a cookie value of the cookie NAME as the login service would and prints its session values
// as JSON (keys in Go's %v form, each value with its Go type), or "error: ..." and exits 1.
package main

import (
	"bytes"
	"crypto/hmac"
	"crypto/sha256"
	"encoding/base64"
	"encoding/gob"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"strconv"
	"time"
)

// Claims is the claims map of the single-sign-on sessions, registered under the login service's
// name for it.
type Claims map[string]interface{}

const claimsName = "github.com/quintaris/vexmor/pkg/auth/oidc/encoding.Claims"

func init() {
	gob.RegisterName(claimsName, Claims{})
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
}

// encodeCookie is the secure-cookie codec with a hash key only: gob, base64url, MAC over
// "name|date|value", the name dropped from what is sent, base64url again.
func encodeCookie(key []byte, name string, values map[interface{}]interface{}, stamp int64) string {
	var buf bytes.Buffer
	if err := gob.NewEncoder(&buf).Encode(&values); err != nil {
		panic(err)
	}
	b := []byte(base64.URLEncoding.EncodeToString(buf.Bytes()))
	b = []byte(fmt.Sprintf("%s|%d|%s|", name, stamp, b))
	mac := hmac.New(sha256.New, key)
	mac.Write(b[:len(b)-1])
	b = append(b, mac.Sum(nil)...)[len(name)+1:]
	out := base64.URLEncoding.EncodeToString(b)
	if len(out) > 4096 {
		panic("cookie too long")
	}
	return out
}

// decodeCookie reverses encodeCookie, with the codec's checks: length, MAC, maximum age of 30 days.
func decodeCookie(key []byte, name, value string, now int64) (map[interface{}]interface{}, error) {
	if len(value) > 4096 {
		return nil, fmt.Errorf("the value is too long")
	}
	b, err := base64.URLEncoding.DecodeString(value)
	if err != nil {
		return nil, err
	}
	parts := bytes.SplitN(b, []byte("|"), 3)
	if len(parts) != 3 {
		return nil, fmt.Errorf("the value is not valid")
	}
	mac := hmac.New(sha256.New, key)
	mac.Write(append([]byte(name+"|"), b[:len(b)-len(parts[2])-1]...))
	if !hmac.Equal(mac.Sum(nil), parts[2]) {
		return nil, fmt.Errorf("the value is not valid")
	}
	stamp, err := strconv.ParseInt(string(parts[0]), 10, 64)
	if err != nil || stamp < now-30*86400 {
		return nil, fmt.Errorf("expired timestamp")
	}
	raw, err := base64.URLEncoding.DecodeString(string(parts[1]))
	if err != nil {
		return nil, err
	}
	values := map[interface{}]interface{}{}
	if err := gob.NewDecoder(bytes.NewReader(raw)).Decode(&values); err != nil {
		return nil, err
	}
	return values, nil
}

// typed describes a decoded value with its Go type, all the way down.
func typed(v interface{}) interface{} {
	switch x := v.(type) {
	case Claims:
		out := map[string]interface{}{}
		for k, e := range x {
			out[k] = typed(e)
		}
		return map[string]interface{}{"Claims": out}
	case map[string]interface{}:
		out := map[string]interface{}{}
		for k, e := range x {
			out[k] = typed(e)
		}
		return map[string]interface{}{"map": out}
	case []interface{}:
		out := []interface{}{}
		for _, e := range x {
			out = append(out, typed(e))
		}
		return map[string]interface{}{"list": out}
	case nil:
		return nil
	default:
		return map[string]interface{}{fmt.Sprintf("%T", v): v}
	}
}

// loginToken is an HS256 JSON Web Token for sub, valid for an hour after now.
func loginToken(key []byte, sub string, now int64) string {
	enc := base64.RawURLEncoding
	header := enc.EncodeToString([]byte(`{"alg":"HS256","typ":"JWT"}`))
	claims, _ := json.Marshal(map[string]interface{}{"sub": sub, "jti": "go-token", "exp": now + 3600})
	signing := header + "." + enc.EncodeToString(claims)
	mac := hmac.New(sha256.New, key)
	mac.Write([]byte(signing))
	return signing + "." + enc.EncodeToString(mac.Sum(nil))
}

// everyKind adds a value of each kind a claims map can hold.
func everyKind(c Claims, now int64) Claims {
	c["email_verified"] = true
	c["iat"] = float64(now)
	c["exp"] = now + 3600
	c["auth_time"] = int(now)
	c["ratio"] = 0.25
	c["negative"] = int32(-7)
	c["nothing"] = nil
	c["amr"] = []string{"pwd", "otp"}
	c["mixed"] = []interface{}{"a", 1.5, false, nil, []interface{}{"deep"}}
	c["address"] = map[string]interface{}{"country": "NL", "lines": []interface{}{"Main 1", 2.0}}
	c["nested"] = Claims{"level": "two"}
	c["raw"] = []byte{0, 1, 2, 255}
	c["unicode"] = "Zoë – 東京"
	return c
}

func main() {
	secret := flag.String("secret", "", "hash key of the cookies")
	subInternal := flag.String("sub-internal", "", "user of the login token in the internal session")
	nowFlag := flag.Int64("now", 0, "current time, seconds since the epoch (0: the clock)")
	read := flag.String("read", "", "open the cookie value given as the argument, of this cookie name")
	corpus := flag.String("corpus", "", "also write the raw gob streams and one cookie value into this directory")
	flag.Parse()
	now := *nowFlag
	if now == 0 {
		now = time.Now().Unix()
	}
	key := []byte(*secret)
	if *read != "" {
		values, err := decodeCookie(key, *read, flag.Arg(0), now)
		if err != nil {
			fmt.Println("error:", err)
			os.Exit(1)
		}
		out := map[string]interface{}{}
		for k, v := range values {
			out[fmt.Sprintf("%v", k)] = typed(v)
		}
		text, err := json.Marshal(out)
		if err != nil {
			panic(err)
		}
		fmt.Println(string(text))
		return
	}
	emit := func(label, name, value string) { fmt.Printf("%s %s %s\n", label, name, value) }

	oidc := map[interface{}]interface{}{
		"id_token_claims": everyKind(Claims{"sub": "oidc-user", "email": "oidc@example.com", "name": "OIDC User"}, now),
		"state":           "xyz",
	}
	saml := map[interface{}]interface{}{
		"saml_token_claims": everyKind(Claims{"uid": "saml-user", "groups": " replicators,, "}, now),
	}
	internal := map[interface{}]interface{}{"token": loginToken(key, *subInternal, now), 7: "a key that is no string"}

	good := encodeCookie(key, "oidc_auth_session", oidc, now)
	emit("ok-oidc", "oidc_auth_session", good)
	emit("ok-saml", "saml_auth_session", encodeCookie(key, "saml_auth_session", saml, now))
	emit("ok-internal", "internal_auth_session", encodeCookie(key, "internal_auth_session", internal, now))
	// A month less a minute old is still within the codec's default maximum age.
	emit("ok-old", "oidc_auth_session", encodeCookie(key, "oidc_auth_session", oidc, now-30*86400+60))

	tampered := []byte(good)
	mid := len(tampered) / 2
	if tampered[mid] == 'A' {
		tampered[mid] = 'B'
	} else {
		tampered[mid] = 'A'
	}
	emit("bad-tampered", "oidc_auth_session", string(tampered))
	emit("bad-expired", "oidc_auth_session", encodeCookie(key, "oidc_auth_session", oidc, now-31*86400))
	emit("bad-foreign", "oidc_auth_session", encodeCookie([]byte("another secret"), "oidc_auth_session", oidc, now))
	emit("bad-truncated", "oidc_auth_session", good[:len(good)-8])
	emit("bad-moved", "saml_auth_session", good)
	// The claims in a plain map, not the registered claims type: not a claims map.
	plain := map[interface{}]interface{}{"id_token_claims": map[string]interface{}{"sub": "oidc-user"}}
	emit("bad-plainmap", "oidc_auth_session", encodeCookie(key, "oidc_auth_session", plain, now))

	if *corpus != "" {
		for label, values := range map[string]map[interface{}]interface{}{"oidc": oidc, "saml": saml, "internal": internal, "plain": plain} {
			var buf bytes.Buffer
			if err := gob.NewEncoder(&buf).Encode(&values); err != nil {
				panic(err)
			}
			if err := os.WriteFile(filepath.Join(*corpus, "gob-"+label), buf.Bytes(), 0o644); err != nil {
				panic(err)
			}
		}
		if err := os.WriteFile(filepath.Join(*corpus, "cookie-oidc"), []byte(good), 0o644); err != nil {
			panic(err)
		}
	}
}

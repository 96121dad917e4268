// Verifies a session token with an independent PASETO v3.public implementation and prints its
// claims as JSON. Usage: node check_token.mjs TOKEN PUBLIC_KEY_BASE64_SPKI_DER
import { PublicProtocol } from 'paseto'
import { PublicKeyFromCryptoKey, VerifyFactory } from 'paseto/v3/public'

const [token, publicKeyBase64] = process.argv.slice(2)
const cryptoKey = await crypto.subtle.importKey(
  'spki',
  Buffer.from(publicKeyBase64, 'base64'),
  { name: 'ECDSA', namedCurve: 'P-384' },
  true,
  ['verify'],
)
const v3 = new PublicProtocol(VerifyFactory)
try {
  const { claims } = await v3.Verify(await PublicKeyFromCryptoKey(cryptoKey), token)
  process.stdout.write(JSON.stringify(claims) + '\n')
} catch (error) {
  process.stderr.write(`${error.name}: ${error.message}\n`)
  process.exit(1)
}

// Makes a js-ipfs repository configuration offline and private: the API on the given address,
// no swarm, gateway, RPC, delegates, bootstrap peers or discovery.
const fs = require('fs')
const [configPath, host, port] = process.argv.slice(2)
const config = JSON.parse(fs.readFileSync(configPath, 'utf8'))
config.Addresses = config.Addresses || {}
config.Addresses.API = `/ip4/${host}/tcp/${port}`
config.Addresses.Swarm = []
config.Addresses.Gateway = ''
config.Addresses.RPC = ''
config.Addresses.Delegates = []
config.Bootstrap = []
config.Discovery = config.Discovery || {}
config.Discovery.MDNS = { ...(config.Discovery.MDNS || {}), Enabled: false }
config.Discovery.webRTCStar = { ...(config.Discovery.webRTCStar || {}), Enabled: false }
fs.writeFileSync(configPath, JSON.stringify(config, null, 2))

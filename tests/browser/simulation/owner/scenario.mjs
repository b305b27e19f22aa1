// An owner's scenario for tools/simulate.sh --scenario (the form is in
// examples/README.md): four players, the server's settings of server.cfg
// beside it (shout 40 m, the radio at 80 %) and the phone resource beside
// the voice resource.
//
//   tools/simulate.sh --scenario tests/browser/simulation/owner/scenario.mjs \
//     --server-cfg tests/browser/simulation/owner/server.cfg --with tests/browser/simulation/owner/phone
export const players = 4;
export const start = { 1: [0, 0, 0], 2: [35, 0, 0], 3: [200, 0, 0], 4: [-300, 0, 0] };

export function steps({ settings }) {
  return [
    {
      name: 'everyone joins; 2 is 35 m from 1',
      async act(api, t) {
        for (const id of t.players.keys()) await api.join(t, id, { wait: false });
        await api.settle(800);
      },
    },
    {
      name: `1 shouts: 2 hears 1 (shout is ${settings.ranges.shout} m here)`,
      async act(api, t) {
        await api.command(1, 'voice shout');
        t.players.get(1).mode = 'shout';
      },
    },
    {
      name: '1 and 2 on radio 3 at 80 %; 2 transmits',
      async act(api, t) {
        await api.command(1, 'radio 3');
        await api.command(2, 'radio 3');
        await api.command(2, '+radiotalk');
        t.tune(1, 3);
        t.tune(2, 3);
        t.players.get(2).tx = true;
      },
    },
    {
      name: '3 dials 4 with the phone resource: connected at once',
      logs: [/phone: 3 dials 4: connected/],
      async act(api, t) {
        await api.command(2, '-radiotalk');
        t.players.get(2).tx = false;
        await api.command(3, 'phone 4');
        t.players.get(3).call = 4;
        t.players.get(4).call = 3;
      },
    },
    {
      name: '4 puts it on speaker beside 1: 1 hears 3 from the phone',
      async act(api, t) {
        await api.move(t, 4, [2, 0, 0]);
        await api.command(4, 'speaker');
        t.players.get(4).speaker = true;
      },
    },
    {
      name: '4 hangs up; the phone resource hears of it',
      logs: [/phone: the call of (4 and 3|3 and 4) ended/],
      async act(api, t) {
        await api.command(4, 'hangup');
        Object.assign(t.players.get(4), { call: 0, speaker: false });
        t.players.get(3).call = 0;
      },
    },
  ];
}

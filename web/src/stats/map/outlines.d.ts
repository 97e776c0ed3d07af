// The world's country outlines, simplified at build time (world.mjs beside package.json).
declare module "virtual:world-outlines" {
  const topology: import("../../../world.mjs").Topology;
  export default topology;
}

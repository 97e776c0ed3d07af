// The world's countries, drawn at build time (world.mjs beside package.json).
declare module "virtual:world-outlines" {
  const world: import("../../../world.mjs").DrawnWorld;
  export default world;
}
